/*
 * Supplies the configuration code with the real node operations, as a table of callables. Two of
 * them are lambdas that unpack a parsed entry into the long argument list of the endpoint or
 * connector entry point and turn its booleans into enums; the others are assigned directly because
 * their signatures already fit. Nothing is captured, so the table can be copied and kept without
 * lifetime concerns.
 */
#include "configuration_operations.h"

#include "connector.h"
#include "endpoint.h"
#include "mapping.h"
#include "subtree.h"

namespace nodes::configuration {

namespace {
constexpr int KEEP_ALIVE_SECONDS = 60;
} // namespace

ConfigurationOperations default_operations() {
    ConfigurationOperations operations;
    operations.add_endpoint = [](IMQTTLink* link, const ConfigurationOperations::Callback& callback,
                                 const tervik::pellum_sdk::NodePath& parent,
                                 const EndpointEntry& entry) {
        // Certificate and key have the same type, so swapping them would still compile; keep the
        // order in step with add_endpoint_node.
        nodes::endpoint::add_endpoint_node(link, callback, parent, entry.name, entry.port,
                                           entry.secure ? nodes::endpoint::EnumSecureMode::Tls
                                                        : nodes::endpoint::EnumSecureMode::Plain,
                                           entry.certificate, entry.key,
                                           entry.autostart
                                               ? nodes::endpoint::EnumAutostartMode::AutostartOn
                                               : nodes::endpoint::EnumAutostartMode::AutostartOff,
                                           entry.users, entry.rules, entry.listen);
    };
    operations.remove_endpoint = nodes::endpoint::remove;
    operations.add_connector =
        [](IMQTTLink* link, const ConfigurationOperations::Callback& callback,
           const tervik::pellum_sdk::NodePath& parent, const ConnectorEntry& entry) {
            // Username and password come before the client id here, unlike in ConnectorEntry; all
            // three are Variants, so the compiler would not notice a mix-up. The entry's mappings,
            // subtree mappings and Sparkplug parts are not passed on by this operation.
            nodes::connector::add_connector_node(
                link, callback, parent, entry.name, tervik::pellum_sdk::Variant(entry.url),
                entry.username, entry.password, entry.client_id,
                entry.secure ? nodes::connector::EnumSecureMode::Tls
                             : nodes::connector::EnumSecureMode::Plain,
                entry.ca_certificate, entry.verify_peer, tervik::pellum_sdk::Variant(),
                tervik::pellum_sdk::Variant(), 0, false, KEEP_ALIVE_SECONDS,
                entry.clean_session ? nodes::connector::EnumCleanSession::CleanSession
                                    : nodes::connector::EnumCleanSession::KeepSession,
                nodes::connector::EnumConnectMode::ConnectAsync, entry.options);
        };
    operations.remove_connector = nodes::connector::remove;
    operations.add_mapping = nodes::mapping::add_mapping;
    operations.add_subtree_mapping = nodes::subtree::add_subtree_mapping;
    return operations;
}

} // namespace nodes::configuration
