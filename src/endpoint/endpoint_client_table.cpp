#include "endpoint_client_table.h"

EndpointClientTable::EndpointClientTable(EndpointLimits limits_) : limits(limits_) {}

EndpointClientTable::Admission EndpointClientTable::admit_client(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (clients.count(client_id) != 0) {
        return Admission::Known;
    }
    if (clients.size() >= limits.max_clients) {
        return Admission::Refused;
    }
    clients.emplace(client_id, std::set<std::string>{});
    return Admission::Reserved;
}

void EndpointClientTable::add_restored_client(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.emplace(client_id, std::set<std::string>{});
}

void EndpointClientTable::forget_client(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(client_id);
}

void EndpointClientTable::forget_client_and(const std::string& client_id,
                                            const std::function<void()>& then) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(client_id);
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
    if (values.count(name) == 0) {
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

std::size_t EndpointClientTable::client_count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return clients.size();
}
