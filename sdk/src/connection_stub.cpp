/*
 * Provides a link connection that opens no socket: starting it logs at most one line, and the node
 * tree is served locally.
 */
#include "link_impl.h"

#include "pellum_sdk/logging.h"

namespace tervik::pellum_sdk {
namespace {

class NoNetworkConnection final : public ILinkConnection {
  public:
    explicit NoNetworkConnection(LinkImpl& link) : link_(link) {}
    void start() override {
        if (will_log(2)) {
            log_message_internal(2, "broker " + link_.settings().broker +
                                        ": this build has no broker connection; the tree stays local");
        }
    }
    void stop() override {}

  private:
    LinkImpl& link_;
};

} // namespace

// Returns null when no broker is configured, so a caller has to test the result before starting
// it.
std::unique_ptr<ILinkConnection> make_link_connection(LinkImpl& link) {
    if (link.settings().broker.empty()) return nullptr;
    return std::make_unique<NoNetworkConnection>(link);
}

} // namespace tervik::pellum_sdk
