// A small link: a counter value, an action that adds to it, and a saved "notes" node.
// Run it twice with the same --nodes file: the counter's value and the notes come back.
//
// Extra options of this example (before the SDK's own):
//   --subscribe PATH   mirror the broker node PATH (e.g. /data/x) into the local node /mirror
// The actions /items/add_item and /items/remove_item (parameter Name) add and remove nodes.

#include <cstring>
#include <iostream>
#include <pellum_sdk/pellum_sdk.h>
#include <vector>

using namespace tervik::pellum_sdk;

int main(int argc, char** argv) {
    std::string mirror_source;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--subscribe") == 0 && i + 1 < argc) {
            mirror_source = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    FileConfigLoader loader;
    LinkOptions options("sdk_example", loader);
    if (!options.parse(static_cast<int>(args.size()), args.data(), std::cerr)) {
        return options.exit_requested() ? 0 : 1;
    }
    Link link(std::move(options), LinkType::RequesterResponder, "1.0.0");
    SignalHandler signals(link);
    IResponder& responder = link.responder();
    IRequester& requester = link.requester();

    link.set_on_initialized([&](const std::string& name, const std::error_code&) {
        NodeBuilder builder(NodePath("/"));
        builder.make_node("counter")
            .display_name("Counter")
            .type(ValueType::Int)
            .value(0)
            .serializable(2);
        builder.make_node("notes")
            .display_name("Notes")
            .type(ValueType::String)
            .value("")
            .writable(PermissionLevel::Write)
            .serializable(2);
        builder.make_node("secret")
            .config("$$$token", "hidden")
            .config("visible", "yes")
            .serializable(2);
        Action add(PermissionLevel::Write, [&responder](std::shared_ptr<IActionResultStream> stream,
                                                        const NodePath&, const Variant& params,
                                                        const std::error_code&) {
            std::int64_t delta = 1;
            if (const Variant* d = params.find("Delta"); d && d->is_int())
                delta = d->get_int();
            responder.get_value(
                NodePath("/counter"),
                [&responder, stream, delta](const Variant& v, const std::error_code&) {
                    std::int64_t next = (v.is_int() ? v.get_int() : 0) + delta;
                    responder.set_value(NodePath("/counter"), Variant(next),
                                        [stream, next](const std::error_code& ec) {
                                            stream->send(ActionValuesResult(
                                                !ec, ec ? ec.message() : "", {Variant(next)}));
                                        });
                });
        });
        add.add_param(ActionParameter("Delta", ValueType::Int, Variant(1))
                          .description("added to the counter"));
        add.add_column(ActionColumn("value", ValueType::Int));
        builder.make_node("add").display_name("Add").action(add);
        Action fail(PermissionLevel::Read,
                    [](std::shared_ptr<IActionResultStream> stream, const NodePath&, const Variant&,
                       const std::error_code&) {
                        stream->send(ActionValuesResult(false, "this action always fails"));
                    });
        builder.make_node("fail").display_name("Fail").action(fail);
        Action admin(
            PermissionLevel::Config,
            [](std::shared_ptr<IActionResultStream> stream, const NodePath&, const Variant&,
               const std::error_code&) { stream->send(ActionValuesResult(true, "done")); });
        builder.make_node("admin").display_name("Admin").action(admin);

        builder.make_node("items").display_name("Items");
        Action add_item(PermissionLevel::Write, [&responder](
                                                    std::shared_ptr<IActionResultStream> stream,
                                                    const NodePath& parent, const Variant& params,
                                                    const std::error_code&) {
            const Variant* n = params.find("Name");
            std::string item = n && n->is_string() ? n->get_string() : "";
            if (item.empty())
                return stream->send(ActionValuesResult(false, "Name is empty"));
            NodeBuilder b(parent);
            b.make_node(string_escape(item)).display_name(item).type(ValueType::String).value(item);
            responder.add_node(std::move(b), [stream](const std::vector<NodePath>& created,
                                                      const std::error_code& ec) {
                stream->send(ActionValuesResult(
                    !ec, ec ? ec.message() : std::to_string(created.size()) + " created"));
            });
        });
        add_item.add_param(ActionParameter("Name", ValueType::String));
        builder.make_node("items/add_item").display_name("Add item").action(add_item);
        Action remove_item(
            PermissionLevel::Write,
            [&responder](std::shared_ptr<IActionResultStream> stream, const NodePath& parent,
                         const Variant& params, const std::error_code&) {
                const Variant* n = params.find("Name");
                std::string item = n && n->is_string() ? n->get_string() : "";
                if (item.empty())
                    return stream->send(ActionValuesResult(false, "Name is empty"));
                responder.remove_node(
                    parent / string_escape(item), [stream](const std::error_code& ec) {
                        stream->send(ActionValuesResult(!ec, ec ? ec.message() : "removed"));
                    });
            });
        remove_item.add_param(ActionParameter("Name", ValueType::String));
        builder.make_node("items/remove_item").display_name("Remove item").action(remove_item);

        if (!mirror_source.empty()) {
            builder.make_node("mirror")
                .display_name("Mirror of " + mirror_source)
                .type(ValueType::Dynamic);
        }
        responder.add_node(std::move(builder), [name](const std::vector<NodePath>& created,
                                                      const std::error_code& ec) {
            std::cerr << name << " initialized: " << created.size() << " nodes created"
                      << (ec ? " (" + ec.message() + ")" : "") << std::endl;
        });
        if (!mirror_source.empty()) {
            requester.subscribe(
                NodePath(mirror_source), QoS::Volatile,
                [&responder](const SubscriptionUpdate& update) {
                    responder.set_value(NodePath("/mirror"), update.value, update.timestamp,
                                        nullptr);
                },
                [mirror_source](const std::error_code& ec) {
                    if (ec)
                        std::cerr << "cannot subscribe " << mirror_source << ": " << ec.message()
                                  << std::endl;
                });
        }
    });
    link.set_on_connected([](const std::error_code&) { std::cerr << "connected" << std::endl; });
    link.set_on_disconnected([](const std::error_code& ec) {
        std::cerr << "disconnected: " << ec.message() << std::endl;
    });
    link.run();
    return 0;
}
