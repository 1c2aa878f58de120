/*
 * Keeps, for one endpoint, which clients have a node and which value names were written below
 * each, and decides whether more may be added. A publish passes admit_value only after its client
 * was entered by admit_client or add_restored_client; forgetting a client drops its names too.
 * Each table method takes the one mutex, so a check and the change or callback that follows it are
 * a single step. The name sets have no lock of their own and rely on that mutex.
 */
#include "endpoint_client_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

// Copies the length out with memcpy because names of varying size leave later entries unaligned.
// The view points into `text`, so an insert that reallocates it invalidates the view.
std::string_view CompactNameSet::at(std::uint32_t offset) const noexcept {
    std::uint32_t length = 0;
    std::memcpy(&length, names->text.data() + offset, sizeof length);
    return std::string_view(names->text.data() + offset + sizeof length, length);
}

// The offsets are ordered by the names they point to, not by their own values. Needs `names` to be
// set, so callers test or create it first.
std::vector<std::uint32_t>::const_iterator CompactNameSet::lower_bound(std::string_view name) const {
    return std::lower_bound(names->offsets.begin(), names->offsets.end(), name,
                            [this](std::uint32_t offset, std::string_view n) { return at(offset) < n; });
}

bool CompactNameSet::contains(std::string_view name) const {
    if (!names) {
        return false;
    }
    auto it = lower_bound(name);
    return it != names->offsets.end() && at(*it) == name;
}

bool CompactNameSet::insert(std::string_view name) {
    if (!names) {
        names = std::make_unique<Names>();
    }
    std::string& text = names->text;
    std::vector<std::uint32_t>& offsets = names->offsets;
    const auto it = lower_bound(name);
    if (it != offsets.end() && at(*it) == name) {
        return false;
    }
    const auto index = it - offsets.begin(); // `it` does not outlive the reserve below
    const std::size_t needed = text.size() + sizeof(std::uint32_t) + name.size();
    // Offsets are 32 bits wide; checking before anything is appended leaves the stored names as
    // they were.
    if (needed > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("CompactNameSet: too many name bytes");
    }
    if (needed > text.capacity()) {
        // Grown by a quarter, not doubled: the slack is paid per client.
        text.reserve(std::max(needed, text.size() + text.size() / 4 + 64));
    }
    const auto offset = static_cast<std::uint32_t>(text.size());
    const auto length = static_cast<std::uint32_t>(name.size());
    text.append(reinterpret_cast<const char*>(&length), sizeof length);
    text.append(name);
    // With 40 offsets in a full array, room is made for 40 + 10 + 8 = 58. Should this allocation
    // throw, the bytes just appended to `text` stay unreferenced and the set still reads
    // correctly.
    if (offsets.size() == offsets.capacity()) {
        offsets.reserve(offsets.size() + offsets.size() / 4 + 8);
    }
    offsets.insert(offsets.begin() + index, offset);
    return true;
}

EndpointClientTable::EndpointClientTable(EndpointLimits limits_) : limits(limits_) {}

EndpointClientTable::Admission EndpointClientTable::admit_client(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (clients.count(client_id) != 0) {
        return Admission::Known;
    }
    // The shared node of the sessions without a client id (the empty id) is not counted.
    if (clients.size() - clients.count(std::string()) >= limits.max_clients) {
        return Admission::Refused;
    }
    clients.emplace(client_id, CompactNameSet{});
    return Admission::Reserved;
}

void EndpointClientTable::add_restored_client(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    // emplace leaves an existing entry alone, so a repeated call keeps the names already recorded.
    clients.emplace(client_id, CompactNameSet{});
}

void EndpointClientTable::forget_client(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(client_id);
}

void EndpointClientTable::forget_client_and(const std::string& client_id,
                                            const std::function<void()>& then) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(client_id);
    // Runs even when the client had no entry.
    if (then) {
        then();
    }
}

void EndpointClientTable::forget_clients_and(const std::set<std::string>& client_ids,
                                             const std::function<void()>& then) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& id : client_ids) {
        clients.erase(id);
    }
    if (then) {
        then();
    }
}

bool EndpointClientTable::admit_value(const std::string& client_id, const std::string& name,
                                      const std::function<void()>& on_admitted) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(client_id);
    if (it == clients.end()) {
        return false;
    }
    auto& values = it->second;
    // Only a new name is held against the limit: with a limit of 2 and "a" and "b" recorded, "a"
    // still passes while "c" is refused.
    if (!values.contains(name)) {
        if (values.size() >= limits.max_values_per_client) {
            return false;
        }
        values.insert(name);
    }
    if (on_admitted) {
        on_admitted();
    }
    return true;
}

bool EndpointClientTable::has_client(const std::string& client_id) const {
    std::lock_guard<std::mutex> lock(mutex);
    return clients.count(client_id) != 0;
}

std::size_t EndpointClientTable::client_count() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Includes the entry of the empty id, which admit_client leaves out of its count.
    return clients.size();
}
