/*
 * Renders metrics from known counter values and compares the text: values with their labels, the
 * grouping into families, label escaping, and the figures read for the running process.
 * some_readings() fills a registry and returns its readings, and samples() splits rendered text
 * back into a map, so expected rows do not depend on the order of lines. Values are compared as
 * text, which pins the number format too.
 */
#include "prometheus_exposition.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace {

// Sample lines of an exposition: "name{labels}" -> value text; comments checked separately.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The last space is the separator, because a label value may contain spaces while the
        // number cannot.
        const auto space = line.rfind(' ');
        // A repeated name overwrites the earlier one, so duplicates do not show in the map.
        result[line.substr(0, space)] = line.substr(space + 1);
    }
    return result;
}

// The endpoint's numbers all differ, so two swapped counters would show. The registry is destroyed
// on return: callers render readings that have outlived it.
metrics::Registry::Readings some_readings() {
    metrics::Registry registry;
    auto e = std::make_shared<metrics::EndpointCounters>();
    e->connected_clients = 2;
    e->connects_accepted = 5;
    e->connects_refused = 1;
    e->publishes_received = 40;
    e->publishes_failed = 3;
    e->bytes_received = 1234;
    auto c = std::make_shared<metrics::ConnectorCounters>();
    c->messages_received = 7;
    c->reconnects = 2;
    // Milliseconds here, seconds in the output: the test expects 1700000000.5, and 1 for the
    // connected sample.
    c->connected_since_ms = 1700000000500;
    auto budget = std::make_shared<metrics::PayloadBudgetCounters>();
    budget->limit_bytes = 1000;
    budget->reserved_bytes = 10;
    // Only the last part of the path is expected as the label, "plant1" here.
    registry.add_endpoint("/endpoints/plant1", e);
    registry.add_connector("/connectors/cloud", c);
    registry.set_payload_budget(budget);
    return registry.readings();
}

TEST(PrometheusExposition, EveryCounterCarriesItsItemAsLabelAndTheLinkTotals) {
    exposition::ProcessFigures process;
    process.valid = true;
    process.cpu_seconds = 1.5;
    process.resident_memory_bytes = 4096;
    process.open_fds = 9;
    process.start_time_seconds = 1700000000.25;
    exposition::LinkState link{"2.1.0", true, true};
    // With one endpoint and one connector, the link totals equal their own counts, 40 and 7.
    const auto s = samples(exposition::render(some_readings(), process, link));
    const std::map<std::string, std::string> expected = {
        {"mqtt_endpoint_connected_clients{endpoint=\"plant1\"}", "2"},
        {"mqtt_endpoint_connects_accepted_total{endpoint=\"plant1\"}", "5"},
        {"mqtt_endpoint_connects_refused_total{endpoint=\"plant1\"}", "1"},
        {"mqtt_endpoint_publishes_received_total{endpoint=\"plant1\"}", "40"},
        {"mqtt_endpoint_publishes_failed_total{endpoint=\"plant1\"}", "3"},
        {"mqtt_endpoint_received_bytes_total{endpoint=\"plant1\"}", "1234"},
        {"mqtt_connector_messages_received_total{connector=\"cloud\"}", "7"},
        {"mqtt_connector_reconnects_total{connector=\"cloud\"}", "2"},
        {"mqtt_connector_connected{connector=\"cloud\"}", "1"},
        {"mqtt_connector_connected_since_seconds{connector=\"cloud\"}", "1700000000.5"},
        {"mqtt_link_publishes_received_total", "40"},
        {"mqtt_link_connector_messages_received_total", "7"},
        {"mqtt_link_payload_budget_bytes", "1000"},
        {"mqtt_link_payload_reserved_bytes", "10"},
        {"mqtt_dsa_connected", "1"},
        {"mqtt_build_info{version=\"2.1.0\"}", "1"},
        {"process_cpu_seconds_total", "1.5"},
        {"process_resident_memory_bytes", "4096"},
        {"process_open_fds", "9"},
        {"process_start_time_seconds", "1700000000.25"},
    };
    for (const auto& [name, value] : expected) {
        auto it = s.find(name);
        // ASSERT, not EXPECT: a missing name must stop the test before the iterator is
        // dereferenced. Samples beyond the expected ones are not reported.
        ASSERT_NE(it, s.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
}

TEST(PrometheusExposition, EachFamilyHasOneHelpAndTypeBeforeItsSamples) {
    const std::string text =
        exposition::render(some_readings(), exposition::ProcessFigures{}, {"1", false, false});
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, int> typed;
    std::string current;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            // The name starts after the 7 characters of "# TYPE " and runs to the next space: "#
            // TYPE x gauge" gives "x".
            current = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(++typed[current], 1) << "TYPE twice: " << current;
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) {
            continue;
        }
        // A sample must belong to the latest TYPE line, so a family whose samples are split by
        // another one fails here.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, current) << "sample outside its family: " << line;
    }
    // Without process figures nothing process_ is made up.
    EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(PrometheusExposition, LabelValuesAreEscaped) {
    // An unescaped quote would end the label value early, and a raw newline would end the sample
    // line. Percent sequences pass through undecoded.
    const std::map<std::string, std::string> cases = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"%2Fpath", "%2Fpath"},
    };
    for (const auto& [raw, escaped] : cases) {
        EXPECT_EQ(exposition::escape_label_value(raw), escaped) << raw;
    }
}

TEST(PrometheusExposition, ProcessFiguresComeFromThisProcess) {
    const auto figures = exposition::read_process_figures();
    // The checks below mean something only for valid figures, so the test stops here otherwise.
    ASSERT_TRUE(figures.valid);
    EXPECT_GT(figures.resident_memory_bytes, 0u);
    EXPECT_GE(figures.open_fds, 3u); // standard input, output and error at least
    EXPECT_GT(figures.max_fds, 0u);
    // 1.0e9 seconds after the Unix epoch falls in 2001: a start time counted from boot would be
    // far smaller and fail.
    EXPECT_GT(figures.start_time_seconds, 1.0e9);
}

} // namespace
