// Feeds arbitrary text to the SDK as messages from the DSA broker: the input is split at each
// '\n' into frames, each handed to a WireSession the way the connection hands it text frames.
// A small tree is in place (values, a writable node, an action that answers and one that keeps its
// stream open, secret configs), and the link's requester holds two subscriptions, so requests
// (list, subscribe, invoke, set, remove, close...) reach the responder streams and value rows reach
// the requester. After each frame the session's output is drained and the executor runs, as the
// connection would after a write.

#include "link_impl.h"
#include "wire_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pellum_sdk/logging.h>
#include <pellum_sdk/pellum_sdk.h>
#include <string>

namespace {

using namespace tervik::pellum_sdk;

LinkSettings fuzz_settings() {
    LinkSettings s;
    s.name = "fuzz";
    s.nodes_file.clear(); // nothing is saved
    return s;
}

struct World {
    World() : link(fuzz_settings(), LinkType::RequesterResponder, "1") {
        set_log_level(0);
        NodeBuilder b(NodePath("/"));
        b.make_node("v").type(ValueType::Int).value(0);
        b.make_node("n").type(ValueType::String).value("").writable(PermissionLevel::Write);
        b.make_node("s").config("$$$token", "secret").config("$$group", "g").config("shown", 1);
        b.make_node("dir").make_node("dir/child").type(ValueType::Number).value(1.5);
        Action answer(PermissionLevel::Write,
                      [](std::shared_ptr<IActionResultStream> stream, const NodePath&,
                         const Variant& params, const std::error_code&) {
                          stream->send(ActionValuesResult(true, params.is_map() ? "map" : "other"));
                      });
        answer.add_param(ActionParameter("Name", ValueType::String));
        answer.add_param(ActionParameter("Count", ValueType::UInt, Variant(1U)));
        b.make_node("dir/act").action(answer);
        Action held(PermissionLevel::Read,
                    [this](std::shared_ptr<IActionResultStream> stream, const NodePath&,
                           const Variant&, const std::error_code&) { open_stream = stream; });
        b.make_node("held").action(held);
        std::error_code ec;
        link.tree().add(b, ec);
        link.requester().subscribe(
            NodePath("/data/x"), QoS(1), [](const SubscriptionUpdate&) {},
            [](const std::error_code&) {});
        link.requester().subscribe(
            NodePath("/downstream/other/v"), QoS(0), [](const SubscriptionUpdate&) {},
            [](const std::error_code&) {});
        run();
    }
    void run() {
        link.io().restart();
        link.io().poll();
    }

    LinkImpl link;
    std::shared_ptr<IActionResultStream> open_stream;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World(); // one tree for all inputs; each input gets a new socket
    auto session = std::make_shared<dsa::WireSession>(world->link, [] {});
    session->open();
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] == '\n') {
            session->on_text(std::string(text + start, i - start));
            start = i + 1;
            for (int n = 0; n < 4 && session->next_frame(); ++n) {
            }
            world->run();
        }
    }
    session->close();
    world->open_stream.reset();
    world->run();
    return 0;
}
