// Selection of the backend in force: a stack of installed backends (emulated
// buses) in front of the platform's own.
#include "usb/host.h"

#include <algorithm>
#include <vector>

#include "support/mutex.h"
#include "usb/platform.h"

namespace zorbel {
namespace host {
namespace {

// The mutex and the stack are built on first use so that an emulated bus
// constructed during static initialisation elsewhere still finds them.
struct Registry {
    detail::Mutex mutex;
    std::vector<std::shared_ptr<Backend>> pushed GUARDED_BY(mutex);  // newest last
    std::shared_ptr<Backend> platform GUARDED_BY(mutex);             // made on first need
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: backends may be
    return *r;                          // released from static destructors
}

// A hub whose questions go to its backend one call each.
class HubByQuestion final : public HubNode {
public:
    HubByQuestion(Backend& backend, std::string hub, int ports)
        : backend_(backend), hub_(std::move(hub)), ports_(ports) {}
    int ports() const override { return ports_; }
    bool port_info(int port, PortInfo& info) override { return backend_.port_info(hub_, port, info); }
    bool port_hub_name(int port, std::string& name) override {
        return backend_.port_hub_name(hub_, port, name);
    }

private:
    Backend& backend_;
    const std::string hub_;
    const int ports_;
};

}  // namespace

std::unique_ptr<HubNode> Backend::open_hub(const std::string& hub) {
    int ports = 0;
    if (!hub_port_count(hub, ports)) return nullptr;
    return std::make_unique<HubByQuestion>(*this, hub, ports);
}

std::shared_ptr<Backend> current_backend() {
    Registry& r = registry();
    detail::MutexLock lock(r.mutex);
    if (!r.pushed.empty()) return r.pushed.back();
    if (!r.platform) r.platform = make_platform_backend();
    return r.platform;
}

void push_backend(std::shared_ptr<Backend> backend) {
    if (!backend) return;
    Registry& r = registry();
    detail::MutexLock lock(r.mutex);
    r.pushed.push_back(std::move(backend));
}

void remove_backend(const Backend* backend) {
    Registry& r = registry();
    std::shared_ptr<Backend> released;  // let go outside the lock
    detail::MutexLock lock(r.mutex);
    auto it = std::find_if(r.pushed.begin(), r.pushed.end(),
                           [backend](const std::shared_ptr<Backend>& b) { return b.get() == backend; });
    if (it != r.pushed.end()) {
        released = std::move(*it);
        r.pushed.erase(it);
    }
}

}  // namespace host
}  // namespace zorbel
