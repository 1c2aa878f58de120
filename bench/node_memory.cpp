// Resident memory per node: makes N value nodes through the SDK's public API the way the link
// makes them, or fills the link's own per-node tables, and prints the VmRSS growth per node.
//
//   node_memory plain [N]       endpoint rule value nodes (create_node_or_set_value, display name
//                               equal to the name), 1,000 per client folder
//   node_memory metric [N]      Sparkplug metric nodes (NodeBuilder: display name, type, "@unit"
//                               and "@quality", then a value), 1,000 per edge node folder
//   node_memory renamed [N]     as metric, with a display name that differs from the node name
//   node_memory sparkplug [N]   the Sparkplug host's own tables for N metrics (NBIRTH of 1,000
//                               metrics per edge node, the node changes dropped)
//   node_memory endpoint [N]    the endpoint client table for N value names, 1,000 per client
//
// N defaults to 100,000. Nothing is asserted; see docs/performance.md.

#include "endpoint_client_table.h"
#include "sparkplug_b.pb.h"
#include "sparkplug_host.h"
#include "sparkplug_payload.h"

#include <pellum_sdk/pellum_sdk.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sdk = tervik::pellum_sdk;

namespace {

// Prints the resident memory that one node or table entry costs, by taking a settled reading
// before and after making n of them. Each mode function does its fixed setup first, takes the
// baseline, fills up, and returns the growth in bytes, which main divides by n. The SDK modes run
// a link on its own thread, so they must wait for its executor before the second reading. The
// table modes call their objects directly. The measured object is a local that is still alive at
// the second reading.
long rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The first two fields are total and resident size, both in pages; the first is read only to
    // get past it. If the file can't be read the result is 0.
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Trimming hands free heap pages back to the kernel, so memory that temporaries have already
// released is not counted as growth.
long settled_rss() {
    ::malloc_trim(0);
    return rss_bytes();
}

constexpr int PER_FOLDER = 1000;

// Pads to five digits: ("topic", 7) gives "topic00007". From 100,000 on the number just gets
// wider, so names stay distinct. The buffer cuts the result at 31 characters.
std::string numbered(const char* prefix, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%05d", prefix, i);
    return text;
}

// Runs a responder link on a background thread, with its nodes file in a fresh temporary
// directory. The constructor returns only after the link has answered a request, so callers can
// use it at once.
class LocalLink {
  public:
    LocalLink() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "node-memory-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable
        // buffer.
        dir_ = ::mkdtemp(pattern.data());
        const std::string nodes = dir_ + "/nodes.json";
        sdk::FileConfigLoader loader("/nonexistent/dslink.json");
        sdk::LinkOptions options("node_memory", loader);
        std::vector<const char*> argv = {"node_memory", "--nodes", nodes.c_str(), "--log", "error"};
        options.parse(static_cast<int>(argv.size()), argv.data(), std::cerr);
        link_ = std::make_unique<sdk::Link>(std::move(options), sdk::LinkType::Responder, "0");
        thread_ = std::thread([this] { link_->run(); });
        round_trip();
    }
    // The link must be stopped first, or the join would wait for run() forever. The directory goes
    // only after that thread has ended.
    ~LocalLink() {
        link_->stop();
        thread_.join();
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    sdk::IResponder& responder() { return link_->responder(); }
    // Returns once the executor ran everything queued before.
    void round_trip() {
        std::promise<void> done;
        // The answer is ignored; only its arrival counts. Capturing the promise by reference works
        // because this function waits for the callback before returning.
        responder().exists(sdk::NodePath("/"), [&done](bool, const std::error_code&) { done.set_value(); });
        done.get_future().wait();
    }

  private:
    std::string dir_;
    std::unique_ptr<sdk::Link> link_;
    std::thread thread_;
};

// Called before the baseline, so the folders themselves are not part of the growth.
void make_folders(LocalLink& link, const char* prefix, int n) {
    sdk::NodeBuilder builder(sdk::NodePath("/"));
    builder.make_node("bench");
    // Rounds up: n = 2,500 gives folders 0, 1 and 2, the last for 500 nodes.
    for (int f = 0; f * PER_FOLDER < n; ++f) builder.make_node("bench/" + numbered(prefix, f));
    std::promise<void> done;
    link.responder().add_node(std::move(builder),
                              [&done](const std::vector<sdk::NodeInfo>&, const std::error_code&) {
                                  done.set_value();
                              });
    done.get_future().wait();
}

long sdk_plain(int n) {
    LocalLink link;
    make_folders(link, "client", n);
    const long before = settled_rss();
    for (int i = 0; i < n; ++i) {
        sdk::NodeCreateOrSetValueDescription d;
        const std::string name = numbered("topic", i);
        d.path = sdk::NodePath("/bench/" + numbered("client", i / PER_FOLDER) + "/" + name);
        d.display_name = name;
        d.value_type = sdk::ValueType::Number;
        d.value = sdk::Variant(20.5 + i);
        link.responder().create_node_or_set_value(std::move(d), [](const std::error_code&) {});
        // Waits after i = 999, 1999 and so on, which keeps at most 1,000 requests pending.
        if (i % 1000 == 999) link.round_trip();
    }
    // Covers a last partial batch: with n = 2,500 the loop's final wait is at i = 1999.
    link.round_trip();
    return settled_rss() - before;
}

// The two variants differ only in the display name: node "metric00007" shows the same text, or
// "Metric 00007" when renamed.
long sdk_metric(int n, bool renamed) {
    LocalLink link;
    make_folders(link, "edge", n);
    const long before = settled_rss();
    for (int f = 0; f * PER_FOLDER < n; ++f) {
        const sdk::NodePath folder("/bench/" + numbered("edge", f));
        // The builder lives for one folder only, so it is gone before the final reading.
        sdk::NodeBuilder builder(folder);
        for (int i = f * PER_FOLDER; i < n && i < (f + 1) * PER_FOLDER; ++i) {
            const std::string name = numbered("metric", i);
            builder.make_node(name)
                .display_name(renamed ? numbered("Metric ", i) : name)
                .type(sdk::ValueType::Number)
                .attribute("@unit", sdk::Variant("degC"))
                .attribute("@quality", sdk::Variant("good"));
        }
        std::promise<void> made;
        link.responder().add_node(std::move(builder),
                                  [&made](const std::vector<sdk::NodeInfo>&, const std::error_code&) {
                                      made.set_value();
                                  });
        // The nodes must exist before the loop below sets their values.
        made.get_future().wait();
        for (int i = f * PER_FOLDER; i < n && i < (f + 1) * PER_FOLDER; ++i) {
            link.responder().set_value(folder / numbered("metric", i), sdk::Variant(20.5 + i),
                                       std::chrono::system_clock::now(),
                                       [](const std::error_code&) {});
        }
        link.round_trip();
    }
    return settled_rss() - before;
}

long sparkplug_host(int n) {
    sparkplug::HostSettings settings;
    // At 1,000 metrics per edge node this leaves room for n up to 100 million.
    settings.max_edge_nodes = 100000;
    auto host = std::make_unique<sparkplug::Host>(settings);
    host->start();
    const auto now = sparkplug::Clock::now();
    const long before = settled_rss();
    for (int f = 0; f * PER_FOLDER < n; ++f) {
        spb::Payload birth;
        birth.set_seq(0);
        // This metric comes on top of the numbered ones, so a full birth carries 1,001 while the
        // result is still divided by n.
        auto* bd = birth.add_metrics();
        bd->set_name("bdSeq");
        bd->set_datatype(sparkplug::UInt64);
        bd->set_long_value(0);
        for (int i = f * PER_FOLDER; i < n && i < (f + 1) * PER_FOLDER; ++i) {
            auto* m = birth.add_metrics();
            m->set_name(numbered("metric", i));
            // Aliases start at 1 and run on across edge nodes: the second one begins at 1001.
            m->set_alias(static_cast<std::uint64_t>(i + 1));
            m->set_datatype(sparkplug::Double);
            m->set_double_value(20.5);
            auto* properties = m->mutable_properties();
            properties->add_keys("engUnit");
            auto* unit = properties->add_values();
            unit->set_type(sparkplug::String);
            unit->set_string_value("degC");
        }
        host->on_message("spBv1.0/G/NBIRTH/" + numbered("edge", f), birth.SerializeAsString(), now);
    }
    return settled_rss() - before;
}

long endpoint_table(int n) {
    EndpointLimits limits;
    // Exactly what each client gets below, so a full client sits at its limit.
    limits.max_values_per_client = PER_FOLDER;
    EndpointClientTable table(limits);
    // Clients are admitted before the baseline, so the growth covers the values alone.
    for (int f = 0; f * PER_FOLDER < n; ++f) table.admit_client(numbered("client", f));
    const long before = settled_rss();
    for (int i = 0; i < n; ++i) table.admit_value(numbered("client", i / PER_FOLDER), numbered("topic", i));
    return settled_rss() - before;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "plain";
    // atoi gives 0 for text that is not a number, which then ends in the usage message.
    const int n = argc > 2 ? std::atoi(argv[2]) : 100000;
    if (n <= 0) {
        std::cerr << "usage: node_memory plain|metric|renamed|sparkplug|endpoint [N]\n";
        return 2;
    }
    long delta = 0;
    if (mode == "plain") {
        delta = sdk_plain(n);
    } else if (mode == "metric" || mode == "renamed") {
        delta = sdk_metric(n, mode == "renamed");
    } else if (mode == "sparkplug") {
        delta = sparkplug_host(n);
    } else if (mode == "endpoint") {
        delta = endpoint_table(n);
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    // Both divisions drop the fraction: 50,000,000 bytes over 100,000 nodes prints 48828 KiB and
    // 500 B.
    std::cout << mode << ": " << n << " nodes, VmRSS +" << delta / 1024 << " KiB, "
              << delta / n << " B a node\n";
    return 0;
}
