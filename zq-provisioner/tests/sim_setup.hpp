#pragma once
// A provisioner on a temporary setup root, pointed at the sim/ stand-ins through its own
// environment variables: the fake systemctl, the stand-in installer hook and runtime, and a
// wrapper and unit file inside the temporary directory. Sleeps are recorded, not slept.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree_listing.hpp"
#include "zq-provisioner/provisioner.hpp"

namespace zq::provisioner::testing {

inline const fs::path sim_dir = fs::path(ZQ_SOURCE_DIR) / "sim";

// Every variable the provisioner or the stand-ins read, so a test starts from a known state.
inline constexpr const char* provisioner_variables[] = {
    "TAVO_VELMAR_GATEWAY_SERVICE_NAME", "TAVO_VELMAR_INSTALL_COMMAND",  "TAVO_VELMAR_INSTALL_HEALTHCHECK_COMMAND",
    "TAVO_VELMAR_INSTALL_HOOK_PATH",    "TAVO_VELMAR_CLI_BIN_PATH",     "TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH",
    "TAVO_VELMAR_SYSTEMCTL_BIN",        "TAVO_VELMAR_CLI_GROUP",        "ZQ_SIM_STATE_DIR",
    "ZQ_SIM_FAIL",                      "ZQ_SIM_HANG",                  "ZQ_SIM_INSTALL_CANDIDATE",
    "ZQ_SIM_UNIT_PATH",
};

class SimProvisionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : provisioner_variables) ::unsetenv(name);
        setenv_path("TAVO_VELMAR_SYSTEMCTL_BIN", sim_dir / "bin" / "systemctl");
        setenv_path("TAVO_VELMAR_INSTALL_HOOK_PATH", sim_dir / "velmar" / "install-hook");
        setenv_path("TAVO_VELMAR_CLI_BIN_PATH", wrapper_path());
        setenv_path("TAVO_VELMAR_GATEWAY_SERVICE_UNIT_PATH", unit_path());
        setenv_path("ZQ_SIM_STATE_DIR", tmp / "sim");
    }

    void TearDown() override {
        // The stand-in really runs the gateway; stop it so no process outlives the test.
        ::unsetenv("ZQ_SIM_FAIL");
        ::unsetenv("ZQ_SIM_HANG");
        std::string stop = (sim_dir / "bin" / "systemctl").string() + " stop " + unit_name() + " >/dev/null 2>&1";
        (void)std::system(stop.c_str());
    }

    static void setenv_path(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

    fs::path setup_root() const { return tmp / "setup"; }
    fs::path wrapper_path() const { return tmp / "usr-local-bin" / "velmar"; }
    fs::path unit_path() const { return tmp / "systemd" / "tavo-velmar-gateway.service"; }
    std::string unit_name() const { return ProvisionerConfig::from_env().gateway_service_name; }

    // Built after the variables are set: it reads them now.
    Provisioner provisioner() {
        Provisioner p = Provisioner::from_setup_root(setup_root());
        p.with_sleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
        return p;
    }

    static ProvisioningInput draft(std::string device_name = "kitchen-pi") {
        ProvisioningInput input;
        input.device_name = std::move(device_name);
        input.timezone = "Europe/Berlin";
        GatewayInput hook;
        hook.id = "hooks";
        hook.kind = GatewayKind::webhook;
        hook.enabled = true;
        hook.settings = {{"route", "alerts"}};
        hook.secrets = {{"signing_secret", "whsec-123"}};
        input.gateways.push_back(hook);
        return input;
    }

    // The stand-ins' call log, one call a line.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(tmp / "sim" / "calls.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Runs each step through the recovery wrapper and expects it to complete.
    void run_steps(Provisioner& p, const ProvisioningInput& input, std::initializer_list<int> steps,
                   bool already_complete = false) {
        for (int step : steps) {
            auto outcome = p.run_step_with_recovery(input, static_cast<ProvisionerStepId>(step));
            ASSERT_TRUE(outcome) << "step " << step << ": " << outcome.error().message;
            EXPECT_FALSE(outcome->blocked_reason) << "step " << step << ": " << *outcome->blocked_reason;
            EXPECT_EQ(outcome->already_complete, already_complete) << "step " << step;
        }
    }

    // A mode of the stand-ins kept in their state directory, such as "gateway-exit" (the
    // runtime's gateway exits with that status at every start) or "restart-sec" (every
    // unit's RestartSec): a service gets none of the caller's variables.
    void sim_mode(const std::string& name, const std::string& value) { write_file(tmp / "sim" / name, value + "\n"); }

    // The enable links in the unit folder (the unit file's folder), as "TARGET.wants/NAME".
    std::vector<std::string> wants_links() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& folder : fs::directory_iterator(unit_path().parent_path(), ec)) {
            if (folder.path().extension() != ".wants") continue;
            for (const auto& link : fs::directory_iterator(folder.path()))
                out.push_back(folder.path().filename().string() + "/" + link.path().filename().string());
        }
        return out;
    }

    // The unit's state as the stand-in's is-active prints it.
    std::string sim_state() const {
        return zq::testing::command_output((sim_dir / "bin" / "systemctl").string() + " is-active " + unit_name());
    }

    std::vector<std::string> backups() const {
        std::vector<std::string> out;
        fs::path dir = setup_root() / "phase3" / "recovery-backups";
        if (fs::exists(dir)) {
            for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
        }
        return out;
    }

    TempDir tmp;
    std::vector<std::chrono::milliseconds> sleeps;
};

}  // namespace zq::provisioner::testing
