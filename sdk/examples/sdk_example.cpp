// A small link: a counter value, an action that adds to it, and a saved "notes" node.
// Run it twice with the same --nodes file: the counter's value and the notes come back.

#include <pellum_sdk/pellum_sdk.h>

#include <iostream>

using namespace tervik::pellum_sdk;

// Runs a link that offers a few value nodes and three actions. The nodes are built in the
// initialized callback, so both callbacks are registered before run(), which holds main while the
// link works. Action handlers answer through a result stream, at once or after further
// asynchronous calls. They use the responder by reference, which holds because the link lives in
// main until run() has returned.
int main(int argc, char** argv) {
    FileConfigLoader loader;
    LinkOptions options("sdk_example", loader);
    // A false result covers two cases: the options asked for an exit, which is success, or they
    // were wrong.
    if (!options.parse(argc, argv, std::cerr)) {
        return options.exit_requested() ? 0 : 1;
    }
    Link link(std::move(options), LinkType::RequesterResponder, "1.0.0");
    SignalHandler signals(link);
    IResponder& responder = link.responder();

    link.set_on_initialized([&](const std::string& name, const std::error_code&) {
        NodeBuilder builder(NodePath("/"));
        builder.make_node("counter").display_name("Counter").type(ValueType::Int).value(0).serializable(2);
        builder.make_node("notes").display_name("Notes").type(ValueType::String).value("")
            .writable(PermissionLevel::Write).serializable(2);
        builder.make_node("secret").config("$$$token", "hidden").config("visible", "yes").serializable(2);
        Action add(PermissionLevel::Write,
                   [&responder](std::shared_ptr<IActionResultStream> stream, const NodePath&,
                                const Variant& params, const std::error_code&) {
                       std::int64_t delta = 1;
                       // A missing or non-integer Delta leaves the step at 1, the same as the
                       // declared default.
                       if (const Variant* d = params.find("Delta"); d && d->is_int()) delta = d->get_int();
                       // The read and the write are chained callbacks. Each captures the shared
                       // stream by value, which keeps it alive until the result is sent.
                       responder.get_value(NodePath("/counter"), [&responder, stream, delta](const Variant& v, const std::error_code&) {
                           // A value that is not an integer counts as 0. With the counter at 3 and
                           // a Delta of 5, next is 8.
                           std::int64_t next = (v.is_int() ? v.get_int() : 0) + delta;
                           responder.set_value(NodePath("/counter"), Variant(next), [stream, next](const std::error_code& ec) {
                               // The result follows the write's outcome, and its single value
                               // fills the one column declared below.
                               stream->send(ActionValuesResult(!ec, ec ? ec.message() : "", {Variant(next)}));
                           });
                       });
                   });
        add.add_param(ActionParameter("Delta", ValueType::Int, Variant(1)).description("added to the counter"));
        add.add_column(ActionColumn("value", ValueType::Int));
        builder.make_node("add").display_name("Add").action(add);
        Action fail(PermissionLevel::Read, [](std::shared_ptr<IActionResultStream> stream, const NodePath&,
                                              const Variant&, const std::error_code&) {
            stream->send(ActionValuesResult(false, "this action always fails"));
        });
        builder.make_node("fail").display_name("Fail").action(fail);
        Action admin(PermissionLevel::Config, [](std::shared_ptr<IActionResultStream> stream, const NodePath&,
                                                 const Variant&, const std::error_code&) {
            stream->send(ActionValuesResult(true, "done"));
        });
        builder.make_node("admin").display_name("Admin").action(admin);
        // The name is captured by copy, since the reference passed to the outer callback may be
        // gone when this one runs.
        responder.add_node(std::move(builder), [name](const std::vector<NodePath>& created, const std::error_code& ec) {
            std::cerr << name << " initialized: " << created.size() << " nodes created"
                      << (ec ? " (" + ec.message() + ")" : "") << std::endl;
        });
    });
    link.set_on_connected([](const std::error_code&) { std::cerr << "connected" << std::endl; });
    link.run();
    return 0;
}
