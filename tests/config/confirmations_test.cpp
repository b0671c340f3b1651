// The confirmation windows and their operations, against a scripted unit.
#include <gtest/gtest.h>

#include "actions.hpp"
#include "confirmations.hpp"
#include "config_harness.hpp"
#include "device_ops.hpp"

namespace zorvik::config::test {
namespace {

// Each kind of confirmation carries its own title, button label and text. Only FactoryReset sets
// is_reset, and ConfirmKind::None gives an empty title.
TEST(ConfigConfirm, WindowTexts) {
    const ConfirmWindowText passphrase = confirm_window_text(ConfirmKind::NewPassphrase);
    EXPECT_EQ(passphrase.title, "New access point passphrase");
    EXPECT_EQ(passphrase.confirm_label, "Continue");
    EXPECT_FALSE(passphrase.is_reset);
    EXPECT_EQ(passphrase.text,
              "The device will generate a new random passphrase and restart its access point. Every WiFi client has "
              "to rejoin with it, and the label on the unit is out of date until it is replaced. Continue?");
    const ConfirmWindowText passkey = confirm_window_text(ConfirmKind::RandomPasskey);
    EXPECT_EQ(passkey.title, "New random BLE passkey");
    EXPECT_EQ(passkey.confirm_label, "Continue");
    EXPECT_EQ(passkey.text,
              "The device will draw a new random six-digit passkey. Every paired phone is forgotten and pairs again "
              "with the new one, and the label on the unit is out of date until it is replaced. Continue?");
    const ConfirmWindowText reset = confirm_window_text(ConfirmKind::FactoryReset);
    EXPECT_EQ(reset.title, "Factory reset");
    EXPECT_EQ(reset.confirm_label, "Reset the unit");
    EXPECT_TRUE(reset.is_reset);
    EXPECT_EQ(reset.text,
              "Default name and WiFi mode, every paired phone forgotten, and a new random passkey and access point "
              "passphrase at once: every WiFi client drops, and over WiFi this app loses the device until the new "
              "passphrase is read over USB. Continue?");
    EXPECT_EQ(confirm_window_text(ConfirmKind::None).title, "");
}

// OpenConfirm takes the kind's value as its payload, so payload 2 opens the FactoryReset window.
// settle_confirmation takes the confirm click, then the cancel click.
TEST(ConfigConfirm, TheWindowGoesOnlyThroughItsButtons) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    EXPECT_FALSE(confirmation_open(state));
    run_action(state, {Action::OpenConfirm, 2});
    EXPECT_TRUE(confirmation_open(state));

    // With neither button clicked, the window stays open and the pending kind is kept.
    settle_confirmation(state, false, false);
    EXPECT_EQ(state.pending_confirm, ConfirmKind::FactoryReset);

    // Cancel closes the window without sending a request and without adding an activity line.
    settle_confirmation(state, false, true);  // Cancel
    EXPECT_EQ(state.pending_confirm, ConfirmKind::None);
    EXPECT_TRUE(unit.commands().empty());
    EXPECT_TRUE(state.activity.empty());

    // Without an open window a click means nothing.
    settle_confirmation(state, true, false);
    EXPECT_TRUE(unit.commands().empty());
}

// Without a link, confirming still closes the window. It logs one "not connected" line whose
// prefix names the kind.
TEST(ConfigConfirm, AfterTheLinkHasGoneTheWindowStillCloses) {
    const std::pair<ConfirmKind, const char*> cases[] = {
        {ConfirmKind::NewPassphrase, "passphrase: not connected"},
        {ConfirmKind::RandomPasskey, "passkey: not connected"},
        {ConfirmKind::FactoryReset, "factory reset: not connected"},
    };
    for (const auto& [kind, line] : cases) {
        AppState state = offline_state();
        state.pending_confirm = kind;
        settle_confirmation(state, true, false);
        EXPECT_EQ(state.pending_confirm, ConfirmKind::None);
        EXPECT_EQ(state.activity, Lines{line});
    }
}

// Confirming a new passphrase sends CMD_NEW_PASSPHRASE with an empty payload. It takes the 96-byte
// reply as the new credentials, logs one line and turns show_passphrase on.
TEST(ConfigConfirm, NewPassphrase) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_NEW_PASSPHRASE] = {0, credentials_reply("ZORVIK-A00123", "Q2Q4C3X5I0R1B1L5")};
    state.pending_confirm = ConfirmKind::NewPassphrase;
    settle_confirmation(state, true, false);
    EXPECT_EQ(state.pending_confirm, ConfirmKind::None);
    EXPECT_EQ(state.activity, Lines{"new passphrase in force; every WiFi client has to rejoin - update the label"});
    EXPECT_EQ(state.credentials, (Credentials{"ZORVIK-A00123", "Q2Q4C3X5I0R1B1L5"}));
    EXPECT_TRUE(state.show_passphrase);
    ASSERT_EQ(unit.requests().size(), 1u);
    EXPECT_EQ(unit.requests()[0].command, CMD_NEW_PASSPHRASE);
    EXPECT_TRUE(unit.requests()[0].payload.empty());

    state.activity.clear();
    state.show_passphrase = false;
    // 95 bytes are one short of the credentials field, so this run gives "short reply". The
    // status-9 run after it gives the refusal wording. Neither changes the credentials or
    // show_passphrase.
    unit.answers[CMD_NEW_PASSPHRASE] = {0, Bytes(95, 'a')};
    // run_confirmation runs the operation straight away, without the window.
    run_confirmation(state, ConfirmKind::NewPassphrase);
    unit.answers[CMD_NEW_PASSPHRASE] = {9, {}};
    run_confirmation(state, ConfirmKind::NewPassphrase);
    EXPECT_EQ(state.activity, (Lines{"passphrase: short reply", "passphrase: device refused: timeout"}));
    EXPECT_EQ(state.credentials, (Credentials{"ZORVIK-A00123", "Q2Q4C3X5I0R1B1L5"}));
    EXPECT_FALSE(state.show_passphrase);
}

// The random passkey reply is read as a little-endian u32, so u32le(31337) is stored as 31337 and
// show_passkey is set.
TEST(ConfigConfirm, RandomPasskey) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_PASSKEY] = {0, u32le(31337)};
    state.pending_confirm = ConfirmKind::RandomPasskey;
    settle_confirmation(state, true, false);
    EXPECT_EQ(state.activity,
              Lines{"new random passkey in force; every paired phone pairs again with it - update the label"});
    EXPECT_EQ(state.passkey, 31337u);
    EXPECT_TRUE(state.show_passkey);
    ASSERT_EQ(unit.requests().size(), 1u);
    EXPECT_EQ(unit.requests()[0].command, CMD_PASSKEY);
    EXPECT_TRUE(unit.requests()[0].payload.empty());

    state.activity.clear();
    // Three bytes cannot hold a u32, so this is a short reply, and status 1 is a refusal. In both
    // cases the earlier passkey stays.
    unit.answers[CMD_PASSKEY] = {0, {1, 2, 3}};
    run_confirmation(state, ConfirmKind::RandomPasskey);
    unit.answers[CMD_PASSKEY] = {1, {}};
    run_confirmation(state, ConfirmKind::RandomPasskey);
    EXPECT_EQ(state.activity,
              (Lines{"passkey: short reply", "passkey: device refused: not supported on this transport"}));
    EXPECT_EQ(state.passkey, 31337u);
}

// refresh runs first so that there is an identity to lose. Over WiFi the reset's line is followed
// by the "disconnected" line, and the link and identity are gone.
TEST(ConfigConfirm, FactoryResetOverTcpDisconnects) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state, true, "192.168.4.1:3542");
    refresh(state);
    state.pending_confirm = ConfirmKind::FactoryReset;
    settle_confirmation(state, true, false);
    EXPECT_EQ(state.activity,
              (Lines{"factory reset done: the access point restarted with a new random passphrase, so this link is "
                     "gone; connect over USB to read the new passphrase and passkey for the label",
                     "disconnected"}));
    EXPECT_FALSE(state.connected());
    EXPECT_FALSE(state.identity);
    // The reset is the last request: nothing is read after it over WiFi.
    EXPECT_EQ(unit.commands().back(), CMD_FACTORY_RESET);
}

// Over USB the link is kept and a full refresh follows the reset. The requests after the first one
// therefore match REFRESH_COMMANDS exactly.
TEST(ConfigConfirm, FactoryResetOverUsbRefreshes) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    state.pending_confirm = ConfirmKind::FactoryReset;
    settle_confirmation(state, true, false);
    EXPECT_EQ(state.activity,
              Lines{"factory reset: default name, WiFi mode, phones forgotten; a new random passkey and a new random "
                    "access point passphrase are in force (every WiFi client has to rejoin) - read both here"});
    EXPECT_TRUE(state.connected());
    EXPECT_EQ(unit.commands().front(), CMD_FACTORY_RESET);
    EXPECT_EQ(unit.commands_from(1), REFRESH_COMMANDS);
    EXPECT_TRUE(state.identity);

    state.activity.clear();
    // A refused reset (status 7) logs only the refusal; no refresh line is added and the link
    // stays.
    unit.answers[CMD_FACTORY_RESET] = {7, {}};
    run_confirmation(state, ConfirmKind::FactoryReset);
    EXPECT_EQ(state.activity, Lines{"factory reset: device refused: failed"});
    EXPECT_TRUE(state.connected());
}

}  // namespace
}  // namespace zorvik::config::test
