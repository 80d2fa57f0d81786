// boot() against a bus whose listing lags behind the devices: the number it
// returns must name the booted device once the boot loader has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "usb/host.h"
#include "zorbel/client.h"
#include "zorbel/emulator.h"
#include "zorbel/usb.h"

namespace {

namespace host = zorbel::host;

// A handle on a device that has left: every request fails.
class GoneHandle : public host::DeviceHandle {
public:
    long read(unsigned char*, unsigned int) override { return -1; }
    void cancel_read() override {}
    long write(const unsigned char*, unsigned int) override { return -1; }
    bool get_info(unsigned char*) override { return false; }
    int boot(const void*, unsigned int) override { return -1; }
    void close() override {}
};

// A backend that lists the bus afresh for every call, as the libusb one does
// over a kernel that has not yet caught up with a device's departure: after
// the boot loader at index 0 has left, the next `lag` opens of it still
// succeed, and its place can no longer be read.
class LaggingListing : public host::Backend {
public:
    LaggingListing(std::shared_ptr<host::Backend> inner, int lag) : inner_(std::move(inner)), lag_(lag) {}

    std::shared_ptr<host::DeviceHandle> open(int kind, int index, host::OpenFailure& failure) override {
        std::shared_ptr<host::DeviceHandle> handle = inner_->open(kind, index, failure);
        if (kind != DEVICE_KIND_BOOT || index != 0) return handle;
        if (handle) {
            loader_seen_ = true;
        } else if (loader_seen_ && lag_ > 0) {
            --lag_;
            failure = host::OpenFailure::none;
            return std::make_shared<GoneHandle>();
        }
        return handle;
    }
    bool open_tests_presence() const override { return inner_->open_tests_presence(); }
    std::string location(int kind, int index) override { return inner_->location(kind, index); }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        return inner_->watch(std::move(changed));
    }
    bool root_hub_name(int controller, std::string& hub) override {
        return inner_->root_hub_name(controller, hub);
    }
    bool hub_port_count(const std::string& hub, int& ports) override {
        return inner_->hub_port_count(hub, ports);
    }
    bool port_info(const std::string& hub, int port, host::PortInfo& info) override {
        return inner_->port_info(hub, port, info);
    }
    bool port_hub_name(const std::string& hub, int port, std::string& name) override {
        return inner_->port_hub_name(hub, port, name);
    }
    std::unique_ptr<host::HubNode> open_hub(const std::string& hub) override { return inner_->open_hub(hub); }
    std::string claim_scope() override { return inner_->claim_scope(); }

private:
    const std::shared_ptr<host::Backend> inner_;
    std::atomic<bool> loader_seen_{false};
    std::atomic<int> lag_;
};

TEST(Boot, TheNumberReturnedOutlivesALingeringBootLoader) {
    zorbel::EmulatedBus bus;
    const int root = bus.add_controller(4);
    zorbel::EmulatedDeviceSettings loader;
    loader.boot_mode = true;
    loader.hardware_id = "ZB000000000A";
    loader.id = "000000A";
    ASSERT_TRUE(bus.add_device(root, 1, loader).valid());
    zorbel::EmulatedDeviceSettings other;
    other.hardware_id = "ZB000000000B";
    other.id = "000000B";
    ASSERT_TRUE(bus.add_device(root, 2, other).valid());

    const auto lagging = std::make_shared<LaggingListing>(host::current_backend(), 3);
    host::push_backend(lagging);
    const unsigned char payload[] = "program";
    const std::vector<unsigned char> image = zorbel::make_boot_image(payload, sizeof payload);
    std::error_code ec;
    const zorbel::DeviceInfo booted =
        zorbel::boot(0, image.data(), image.size(), std::chrono::seconds(20), {}, ec);
    host::remove_backend(lagging.get());

    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(booted.hardware_id, "ZB000000000A");
    EXPECT_EQ(booted.number, zorbel::find_device(std::string("ZB000000000A")).number);
}

}  // namespace
