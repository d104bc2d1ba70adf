// The two pages of the main window built alone, from a view: no host, no
// Tailscale, no application around them.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <map>
#include <string>
#include <vector>

#include "ui/devices_page.h"
#include "ui/host_page.h"
#include "ui/qt_events.h"

namespace tqr::ui {
namespace {

std::string label_text(const QWidget* parent, const char* name) {
  const auto* label = parent->findChild<QLabel*>(QString::fromUtf8(name));
  return label ? label->text().toStdString() : std::string("<none>");
}

bool has_button(const QWidget* parent, const QString& text) {
  for (const auto* button : parent->findChildren<QPushButton*>())
    if (button->text() == text) return true;
  return false;
}

// The tests below compare against these literals, so change both together. The state and the tray
// flag are the parts that a case varies.
HostPageView host_view(HostState state, bool tray) {
  HostPageView view;
  view.status = "Listening on 0.0.0.0:43210";
  view.clients = "2 connected";
  view.key = "ABCD-EFGH-JKLM";
  view.fingerprint = "AA:BB:CC";
  view.port = 43210;
  view.state = state;
  view.tray = tray;
  return view;
}

TEST(HostPageAlone, ShowsItsViewAndItsButtonsFollowTheHostsState) {
  struct Case {
    HostState state;
    bool start, stop, restart;
  } cases[] = {
      {HostState::stopped, true, false, true},
      {HostState::running, false, true, true},
      {HostState::stopping, false, false, false},
  };
  // The callbacks write to this round's list, which is declared before the page and so outlives
  // it.
  for (const auto& c : cases) {
    std::vector<std::string> called;
    HostPage::Actions actions;
    actions.start = [&] { called.push_back("start"); };
    actions.stop = [&] { called.push_back("stop"); };
    actions.restart = [&] { called.push_back("restart"); };
    HostPage page(host_view(c.state, true), actions);
    EXPECT_EQ(page.button_named("start")->isEnabled(), c.start) << int(c.state);
    EXPECT_EQ(page.button_named("stop")->isEnabled(), c.stop) << int(c.state);
    EXPECT_EQ(page.button_named("restart")->isEnabled(), c.restart) << int(c.state);
    // A click on a held button does nothing.
    for (const char* name : {"start", "stop", "restart"}) page.button_named(name)->click();
    // The clicks went out as start, stop, restart, and the expected list is built in that order. A
    // running host gives {"stop", "restart"}; a stopping one gives an empty list although three
    // clicks were made.
    std::vector<std::string> expected;
    if (c.start) expected.push_back("start");
    if (c.stop) expected.push_back("stop");
    if (c.restart) expected.push_back("restart");
    EXPECT_EQ(called, expected) << int(c.state);
  }

  // Empty actions will do here, because nothing on this page or the next is clicked.
  HostPage page(host_view(HostState::running, false), {});
  EXPECT_EQ(label_text(&page, "host_status"), "Listening on 0.0.0.0:43210");
  EXPECT_EQ(label_text(&page, "host_clients"), "2 connected");
  EXPECT_EQ(label_text(&page, "pairing_key"), "ABCD-EFGH-JKLM");
  EXPECT_EQ(label_text(&page, "fingerprint"), "AA:BB:CC");
  // Nowhere to hide to without a tray.
  EXPECT_FALSE(has_button(&page, QStringLiteral("Hide to tray")));
  HostPage with_tray(host_view(HostState::running, true), {});
  EXPECT_TRUE(has_button(&with_tray, QStringLiteral("Hide to tray")));

  // Later changes come through the setters.
  page.set_state(HostState::stopping);
  EXPECT_FALSE(page.button_named("restart")->isEnabled());
  page.set_status("Stopping...");
  EXPECT_EQ(label_text(&page, "host_status"), "Stopping...");
}

TEST(HostPageAlone, AFileBeingSentShowsItsNameThenItsPercentAndHoldsSend) {
  HostPage page(host_view(HostState::running, true), {});
  // A child widget counts as visible only when its ancestors are shown. Without this call the
  // visibility checks below would read false even during a transfer.
  page.show();
  auto* sending = page.findChild<QWidget*>(QStringLiteral("sending"));
  auto* bar = page.findChild<QProgressBar*>(QStringLiteral("sending_bar"));
  ASSERT_TRUE(sending && bar);
  EXPECT_FALSE(sending->isVisible());
  EXPECT_TRUE(page.button_named("send")->isEnabled());

  page.set_sending("photos.zip");  // the first chunk is not out yet
  EXPECT_TRUE(sending->isVisible());
  EXPECT_EQ(label_text(&page, "sending_text"), "Sending photos.zip...");
  EXPECT_EQ(bar->maximum(), 0);  // busy, no percent to show
  EXPECT_FALSE(page.button_named("send")->isEnabled());

  // With a percent the bar leaves its busy range of 0 and counts to 100, while the text changes
  // from the trailing dots to "42%".
  page.set_sending("photos.zip", 42);
  EXPECT_EQ(label_text(&page, "sending_text"), "Sending photos.zip: 42%");
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_EQ(bar->value(), 42);

  // An empty argument means that no transfer is going on: the strip hides and the send button is
  // released.
  page.set_sending({});
  EXPECT_FALSE(sending->isVisible());
  EXPECT_TRUE(page.button_named("send")->isEnabled());
}

// The host doubles as the id. A stable id is filled in for auto-auth entries alone, so "delta"
// gets "ndelta" and the others leave it at its default.
DeviceEntry entry(const std::string& name, const std::string& host, bool online, bool self = false,
                  bool auto_auth = false) {
  DeviceEntry e;
  e.id = host;
  e.name = name;
  e.host = host;
  e.online = online;
  e.self = self;
  e.auto_auth = auto_auth;
  if (auto_auth) e.stable_id = "n" + name;
  return e;
}

// The flag after the entry is true for beta alone, the row expected to connect as saved and to
// offer pairing again and removal. The order matters too: a later test reaches gamma as rows[2].
DevicesView devices_view() {
  DevicesView view;
  view.rows = {{entry("Desk", "100.64.0.1", true, true), false},
               {entry("beta", "100.64.0.3", true), true},
               {entry("gamma", "100.64.0.4", false), false},
               {entry("delta", "100.64.0.5", true, false, true), false}};
  return view;
}

// The rows share one object name, so the text of the name label inside tells them apart. The
// result is null when no row carries that name, for example while the search hides it.
QFrame* row_of(const DevicesPage& page, const std::string& name) {
  for (auto* row : page.findChildren<QFrame*>(QStringLiteral("device_row")))
    if (label_text(row, "row_name") == name && row->parentWidget()) return row;
  return nullptr;
}

// Null means either that the row is missing or that it has no such button. The cases below use
// this to check that a button is absent.
QPushButton* button_of(const DevicesPage& page, const std::string& name, const char* button) {
  auto* row = row_of(page, name);
  return row ? row->findChild<QPushButton*>(QString::fromUtf8(button)) : nullptr;
}

TEST(DevicesPageAlone, EachRowOffersWhatItsDeviceAllowsAndTheButtonsSayWhich) {
  std::vector<std::pair<std::string, DeviceAction>> opened;
  std::vector<std::string> again, removed;
  DevicesPage::Actions actions;
  actions.open = [&](const DeviceEntry& e, DeviceAction a) { opened.emplace_back(e.name, a); };
  actions.pair_again = [&](const DeviceEntry& e) { again.push_back(e.name); };
  actions.remove = [&](const DeviceEntry& e) { removed.push_back(e.name); };
  // Built after the lists that its callbacks fill, so it is destroyed before them.
  DevicesPage page(devices_view(), {}, actions);

  struct Case {
    const char* name;
    DeviceAction action;
    bool pair_again;
  } cases[] = {
      {"Desk", DeviceAction::open_host, false},
      {"beta", DeviceAction::connect_saved, true},
      {"gamma", DeviceAction::pair_and_connect, false},
      {"delta", DeviceAction::auto_connect, false},
  };
  for (const auto& c : cases) {
    auto* button = button_of(page, c.name, "row_button");
    ASSERT_NE(button, nullptr) << c.name;
    button->click();
    // Checked first because back() on an empty vector is undefined.
    ASSERT_FALSE(opened.empty()) << c.name;
    EXPECT_EQ(opened.back(), std::make_pair(std::string(c.name), c.action)) << c.name;
    EXPECT_EQ(button_of(page, c.name, "row_pair_again") != nullptr, c.pair_again) << c.name;
    EXPECT_EQ(button_of(page, c.name, "row_remove") != nullptr, c.pair_again) << c.name;
  }
  button_of(page, "beta", "row_pair_again")->click();
  button_of(page, "beta", "row_remove")->click();
  // One entry in each list also shows that the earlier clicks on the main row buttons did not
  // reach these two callbacks.
  EXPECT_EQ(again, std::vector<std::string>{"beta"});
  EXPECT_EQ(removed, std::vector<std::string>{"beta"});
}

TEST(DevicesPageAlone, ANewViewChangesOnlyWhatDiffersAndTheSearchFilters) {
  DevicesPage page(devices_view(), {}, {});
  page.resize(700, 260);  // shorter than the list: it scrolls
  page.show();
  test::run_events(20);
  // A QPointer turns null when its widget is destroyed, so the old rows can be compared later
  // without holding a dangling pointer.
  QPointer<QFrame> beta = row_of(page, "beta");
  QPointer<QFrame> gamma = row_of(page, "gamma");
  ASSERT_TRUE(beta && gamma);
  auto* scroll = page.scroll_area()->verticalScrollBar();
  // The list must really overflow the page, or the check of the kept scroll position below would
  // compare 0 with 0.
  ASSERT_GT(scroll->maximum(), 0);
  scroll->setValue(scroll->maximum());

  // The same view again: nothing is rebuilt.
  page.show_view(devices_view());
  test::run_events(20);
  EXPECT_EQ(row_of(page, "beta"), beta.data());
  EXPECT_EQ(row_of(page, "gamma"), gamma.data());

  // gamma comes online and a client connects: gamma's row is new, beta's is
  // the same widget, and the list stays where it was scrolled to.
  auto changed = devices_view();
  changed.rows[2].entry.online = true;
  changed.connected = {"100.64.0.9  -  since 10:00:00"};
  const int position = scroll->value();
  page.show_view(changed);
  test::run_events(20);
  EXPECT_EQ(row_of(page, "beta"), beta.data());
  EXPECT_NE(row_of(page, "gamma"), nullptr);
  // The replaced row may be destroyed already or still exist beside the new one, and both are
  // accepted. Null is tested first because a new widget could be given the freed one's address.
  EXPECT_TRUE(gamma.isNull() || row_of(page, "gamma") != gamma.data());
  EXPECT_EQ(label_text(&page, "connected_text"), "100.64.0.9  -  since 10:00:00");
  // A changed list may have a shorter scroll range, so the old position counts as kept up to the
  // new maximum.
  EXPECT_EQ(scroll->value(), std::min(position, scroll->maximum()));

  // The search keeps matching names and addresses; nothing matching says so.
  page.search_field()->setText(QStringLiteral(" BET "));
  // " BET " finds beta, so surrounding spaces and letter case do not matter. The address typed
  // next finds gamma through its host.
  test::run_events(20);
  EXPECT_NE(row_of(page, "beta"), nullptr);
  EXPECT_EQ(row_of(page, "gamma"), nullptr);
  page.search_field()->setText(QStringLiteral("100.64.0.4"));
  test::run_events(20);
  EXPECT_NE(row_of(page, "gamma"), nullptr);
  EXPECT_EQ(row_of(page, "beta"), nullptr);
  page.search_field()->setText(QStringLiteral("nothing like it"));
  test::run_events(20);
  EXPECT_EQ(label_text(&page, "no_match"), "No matching computer");

  // The discovery warning shows only when there is one.
  auto* warning = page.findChild<QLabel*>(QStringLiteral("discovery_warning"));
  ASSERT_NE(warning, nullptr);
  EXPECT_FALSE(warning->isVisible());
  changed.warning = "Tailscale is not installed or not running.";
  page.show_view(changed);
  // No events are run before this check: the warning has to be visible as soon as show_view
  // returns.
  EXPECT_TRUE(warning->isVisible());
  EXPECT_EQ(warning->text().toStdString(), changed.warning);
}

}  // namespace
}  // namespace tqr::ui
