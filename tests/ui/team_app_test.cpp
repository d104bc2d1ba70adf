// The desktop application's window on Qt's offscreen platform, with a real host
// on free ports, a stand-in Tailscale CLI and dialogs answered by script.
#include "ui/team_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <optional>
#include <thread>

#include "app/access_record.h"
#include "app/config.h"
#include "app/single_instance.h"
#include "support/fake_tailscale.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/user_key.h"
#include "ui/host_thread.h"
#include "ui/qt_environment.h"
#include "ui/viewer_window.h"

namespace tqr::ui {
namespace {

using Json = nlohmann::ordered_json;
using test::DialogScript;
using test::wait_until;

// One peer as the Tailscale status lists it. The default user 12345 leads to an auto-auth row in
// the tests below, while 67890 leads to one that needs a pairing key. The DNS name ends in a dot,
// which the expected rows do not show.
Json peer(const std::string& host_name, const std::string& ip, bool online,
          long long user = 12345) {
  return {{"ID", "n" + host_name}, {"UserID", user},
          {"HostName", host_name}, {"DNSName", host_name + ".example.ts.net."},
          {"OS", "windows"},       {"TailscaleIPs", {ip}},
          {"Online", online}};
}

// A button's text as it is drawn: "&&" shows as "&", a single "&" marks the
// next letter as the mnemonic and is not drawn.
std::string shown(const QPushButton* button) {
  QString text = button->text();
  // The doubled sign is parked as \x01 before single ones are removed, and put back last. "Pair &&
  // connect" becomes "Pair \x01 connect", then "Pair & connect"; removing first would lose both
  // signs.
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return text.toStdString();
}

// One row of the list as a person reads it.
struct Row {
  std::string name, detail, pill, button;
  bool this_device = false;
  // Equality covers the five fields, so one EXPECT_EQ compares whole lists, and the stream
  // operator below makes a mismatch readable.
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{" << r.name << " | " << r.detail << " | " << r.pill << " | " << r.button
             << (r.this_device ? " | this device" : "") << "}";
}

std::string text_of(QWidget* parent, const char* name) {
  auto* label = parent->findChild<QLabel*>(QString::fromUtf8(name));
  return label ? label->text().toStdString() : std::string("<none>");
}

class AppTest : public ::testing::Test {
 protected:
  test::IsolatedUserKey user_key;
  test::TempDir dir{"tqr-team-app"};
  test::FakeTailscale tailscale;
  std::optional<app::HostConfig> config;
  std::optional<peers::DeviceStore> store;
  std::optional<TeamApp> app;

  void SetUp() override {
    config.emplace(dir.path());
    config->port = test::free_port_pair();
    store.emplace(dir.path());
    tailscale.set_status(test::status_answer());
  }
  void TearDown() override {
    // The application goes first, while the configuration and folder it was given still exist. The
    // short event run then deletes widgets handed to deleteLater.
    app.reset();
    test::run_events(20);
  }
  void start() {
    app.emplace(*config, false, nullptr);
    test::run_events(20);
    // Both conditions are needed: one look-up has to be complete and no other may be under way, or
    // the list could still change under the test.
    ASSERT_TRUE(test::wait_until([&] { return app->discoveries() > 0 && !app->discovering(); }));
  }
  // A fresh Tailscale look-up, and the page rebuilt from its answer.
  void discover(const std::function<void()>& ask = {}) {
    // The count is read before the request, so the wait below needs at least one further look-up.
    // A test passes its own trigger to go through another path, such as the automatic refresh.
    const auto seen = app->discoveries();
    if (ask)
      ask();
    else
      app->refresh_devices();
    ASSERT_TRUE(test::wait_until([&] { return app->discoveries() > seen && !app->discovering(); }));
  }

  // Reads the rows afresh from the widget tree, in the order in which Qt lists the children. The
  // tests compare that order as well as the texts. A row counts as this computer when it has a
  // "row_tag" label.
  std::vector<Row> rows() {
    std::vector<Row> out;
    for (auto* row : app->window()->findChildren<QFrame*>(QStringLiteral("device_row"))) {
      auto* button = row->findChild<QPushButton*>(QStringLiteral("row_button"));
      out.push_back({text_of(row, "row_name"), text_of(row, "row_detail"), text_of(row, "row_pill"),
                     button ? shown(button) : "<none>",
                     row->findChild<QLabel*>(QStringLiteral("row_tag")) != nullptr});
    }
    return out;
  }
  // Looks the button up anew at each call, because a refresh rebuilds the page and a pointer kept
  // from before could dangle. Null when no row has the name.
  QPushButton* row_button(const std::string& name) {
    for (auto* row : app->window()->findChildren<QFrame*>(QStringLiteral("device_row")))
      if (text_of(row, "row_name") == name)
        return row->findChild<QPushButton*>(QStringLiteral("row_button"));
    return nullptr;
  }
  // Fetched again for each use, for the same reason as the row buttons.
  QLineEdit* search() { return app->window()->findChild<QLineEdit*>(QStringLiteral("search")); }
};

// Titles of the open viewer windows.
std::vector<std::string> viewer_titles() {
  // Other windows are top-level widgets too, so the cast picks out the viewers, and is_alive()
  // leaves out those that no longer report themselves alive.
  std::vector<std::string> titles;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* viewer = dynamic_cast<ViewerWindow*>(w); viewer && viewer->is_alive())
      titles.push_back(viewer->windowTitle().toStdString());
  return titles;
}

// Answers a message box with its default (or only) button, keeping its text.
DialogScript::Step accept_box(std::string* text, std::string* kind = nullptr) {
  // The step runs later, from the event loop, so the strings behind these pointers must outlive
  // the script. A null pointer skips that output.
  return [text, kind](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr) << w->metaObject()->className();
    if (text) *text = box->text().toStdString();
    // Just the critical icon is told apart; a warning, a question and a plain notice are "other"
    // alike.
    if (kind) *kind = box->icon() == QMessageBox::Critical ? "error" : "other";
    // Closing the box lets the code that opened it go on; left open, it would keep a blocking
    // caller waiting.
    box->accept();
  };
}

DialogScript::Step enter_key(const char* key, std::string* prompt = nullptr) {
  // The key is held as a bare pointer, so it has to live until the dialog appears; the callers
  // pass literals. The echo mode check makes sure that the key is masked while it is typed.
  return [key, prompt](QWidget* w) {
    auto* input = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(input, nullptr) << w->metaObject()->className();
    EXPECT_EQ(input->windowTitle(), QStringLiteral("Pair computer"));
    EXPECT_EQ(input->textEchoMode(), QLineEdit::Password);
    if (prompt) *prompt = input->labelText().toStdString();
    input->setTextValue(QString::fromUtf8(key));
    input->accept();
  };
}

TEST_F(AppTest, DevicesPageListsATableOfDeviceLists) {
  // In the first case gamma is both a live peer and saved, and is expected as one merged row. In
  // the second it is missing from the answer, so it comes from the store as offline, after the
  // live peer omega.
  struct Case {
    const char* what;
    Json peers;
    bool discovery_fails;
    std::vector<Row> expected;
  } cases[] = {
      {"online peers, a saved one and a saved-only device",
       {{"k1", peer("beta", "100.64.0.3", true)}, {"k2", peer("gamma", "100.64.0.4", true, 67890)}},
       false,
       {{"Desk", "desk.example.ts.net", "Online", "Open host", true},
        {"beta", "beta.example.ts.net  |  Auto-auth ready", "Online", "Connect"},
        {"gamma", "gamma.example.ts.net  |  Paired", "Online", "Connect"},
        {"Zeta", "zeta.lan  |  Paired", "Offline", "Connect"}}},
      {"an offline peer never paired",
       {{"k1", peer("omega", "100.64.0.9", false, 67890)}},
       false,
       {{"Desk", "desk.example.ts.net", "Online", "Open host", true},
        {"omega", "omega.example.ts.net", "Offline", "Pair & connect"},
        {"gamma", "gamma.example.ts.net  |  Paired", "Offline", "Connect"},
        {"Zeta", "zeta.lan  |  Paired", "Offline", "Connect"}}},
  };
  // Saved through the fixture's own store, on the same folder, before the application is built.
  store->upsert("gamma.example.ts.net", "gamma", "gamma.example.ts.net", 45830, "ABCDE-FGHIJ-K");
  store->upsert("zeta.lan", "Zeta", "zeta.lan", 45830, "ABCDE-FGHIJ-K");
  start();
  for (const auto& c : cases) {
    tailscale.set_status(test::status_answer(c.peers));
    discover();
    EXPECT_EQ(rows(), c.expected) << c.what;
    EXPECT_EQ(app->window()->findChild<QLabel*>(QStringLiteral("discovery_warning")), nullptr);
  }

  // Tailscale unreadable: this computer (by its host name) and the saved
  // devices, offline, under a warning with the reason.
  tailscale.set_failure("status", 1, "not running");
  discover();
  const auto listed = rows();
  // This computer, gamma and Zeta. The name in the first row is not compared, since it depends on
  // the machine that runs the test.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[0].this_device);
  EXPECT_EQ(listed[0].button, "Open host");
  EXPECT_EQ(listed[1], (Row{"gamma", "gamma.example.ts.net  |  Paired", "Offline", "Connect"}));
  auto* warning = app->window()->findChild<QLabel*>(QStringLiteral("discovery_warning"));
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->text().startsWith(QStringLiteral(
      "Could not read your Tailscale device list, so only this computer is shown. ")))
      << warning->text().toStdString();
  EXPECT_TRUE(warning->text().contains(QStringLiteral("not running")));

  // "Open host" shows the other page.
  row_button(listed[0].name)->click();
  EXPECT_EQ(app->current_page(), "host");
}

TEST_F(AppTest, SearchFiltersLiveAndSurvivesTheRefresh) {
  tailscale.set_status(test::status_answer(
      {{"k1", peer("beta", "100.64.0.3", true)}, {"k2", peer("office", "100.64.0.4", true)}}));
  // Recorded before the start, so the page has one connected client to show beside the three rows.
  app::record_access(dir.path(), "connected", app::Peer{"100.64.0.7", 5000}, "Quest 3S");
  start();
  ASSERT_EQ(rows().size(), 3u);
  auto connected = [&] {
    std::vector<std::string> lines;
    for (auto* label : app->window()->findChildren<QLabel*>(QStringLiteral("connected_text")))
      lines.push_back(label->text().toStdString());
    return lines;
  };
  ASSERT_EQ(connected().size(), 1u);
  // The time after "since" varies, so just the beginning is compared: rfind with position 0 can
  // match nowhere else.
  EXPECT_EQ(connected()[0].rfind("Quest 3S  -  since ", 0), 0u) << connected()[0];

  struct Case {
    const char* search;
    std::vector<std::string> names;
  } cases[] = {{"", {"Desk", "beta", "office"}},
               {"  OFF ", {"office"}},
               {"100.64", {}},  // the address is the DNS name, not the IP
               {"example.ts", {"Desk", "beta", "office"}},
               {"nothing", {}}};
  for (const auto& c : cases) {
    // No events are run between setting the text and reading the rows, so the filter has to act
    // within setText itself.
    search()->setText(QString::fromUtf8(c.search));
    std::vector<std::string> names;
    for (const auto& r : rows()) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.search;
    auto* none = app->window()->findChild<QLabel*>(QStringLiteral("no_match"));
    EXPECT_EQ(none != nullptr, c.names.empty()) << c.search;
    // The search narrows the computers; the connected client stays listed whatever is typed.
    EXPECT_EQ(connected().size(), 1u) << c.search;
  }
  // "No matching computer" comes last, after the connected clients.
  auto* none = app->window()->findChild<QLabel*>(QStringLiteral("no_match"));
  // The last case, "nothing", is still in the search field, so the label is expected to be on the
  // page.
  ASSERT_NE(none, nullptr);
  auto* card = none->parentWidget();
  auto* line = app->window()->findChild<QWidget*>(QStringLiteral("connected_client"));
  EXPECT_GT(card->layout()->indexOf(none), card->layout()->indexOf(line));

  // The refresh rebuilds the page and restores the search text.
  search()->setText(QStringLiteral("bet"));
  // beta goes offline and betamax appears online. Both match "bet", and the online one is expected
  // first, so the order proves that the new answer was used.
  tailscale.set_status(test::status_answer(
      {{"k1", peer("beta", "100.64.0.3", false)}, {"k3", peer("betamax", "100.64.0.5", true)}}));
  discover([&] { app->auto_refresh_devices(); });
  EXPECT_EQ(search()->text(), QStringLiteral("bet"));
  std::vector<std::string> names;
  for (const auto& r : rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"betamax", "beta"}));
}

// The CLI can take seconds to answer: the look-up runs beside the window, which
// keeps showing (and filtering) the last list until the answer replaces it.
TEST_F(AppTest, ASlowTailscaleAnswerLeavesTheWindowResponsive) {
  tailscale.set_status(test::status_answer({{"k1", peer("beta", "100.64.0.3", true)}}));
  start();
  ASSERT_EQ(rows().size(), 2u);
  tailscale.set_status(test::status_answer(
      {{"k1", peer("beta", "100.64.0.3", true)}, {"k2", peer("gamma", "100.64.0.4", true)}}));
  // Set after start(), so the first look-up is quick and just the later ones are slow.
  tailscale.set_delay("status", 2);
  const auto seen = app->discoveries();
  app->refresh_devices();
  EXPECT_TRUE(app->discovering());
  // refresh_devices() has returned with the look-up still running and the count unchanged, so it
  // did not wait for the answer.
  EXPECT_EQ(app->discoveries(), seen);
  search()->setText(QStringLiteral("bet"));
  // The filter works on the old list of Desk and beta. gamma is already in the scripted answer but
  // cannot show yet.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].name, "beta");
  // A second request while the first runs is answered by one more look-up.
  app->refresh_devices();
  // Two more look-ups are awaited: the slow one under way and the one that answers the second
  // request. Waiting for one could end between them.
  ASSERT_TRUE(wait_until([&] { return app->discoveries() >= seen + 2 && !app->discovering(); }));
  search()->setText(QString());
  std::vector<std::string> names;
  for (const auto& r : rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Desk", "beta", "gamma"}));
}

TEST_F(AppTest, PairAndConnectAsksForTheKeyAndSavesIt) {
  // User 67890 is not the account that gets auto-auth here, so the row has to ask for a key.
  tailscale.set_status(test::status_answer({{"k1", peer("gamma", "100.64.0.4", true, 67890)}}));
  start();
  ASSERT_EQ(shown(row_button("gamma")), "Pair & connect");

  // Cancel: nothing saved.
  {
    // The script has to exist before the click, because the click opens a modal dialog and returns
    // once that is answered. This is why answered() can be read straight afterwards.
    DialogScript script({[](QWidget* w) { qobject_cast<QInputDialog*>(w)->reject(); }});
    row_button("gamma")->click();
    EXPECT_EQ(script.answered(), 1u);
    EXPECT_FALSE(app->store().get("gamma.example.ts.net"));
  }
  // Nine letters and digits: refused by the store, with its message.
  std::string prompt, refusal, kind;
  {
    // Two dialogs come up in turn: the key question, then the refusal. The dash is not counted, so
    // "ABCDE-1234" has five letters and four digits.
    DialogScript script({enter_key("ABCDE-1234", &prompt), accept_box(&refusal, &kind)});
    row_button("gamma")->click();
    EXPECT_EQ(script.answered(), 2u);
  }
  EXPECT_EQ(prompt,
            "Enter the pairing key shown on gamma.\n\nThis is needed once. Windows encrypts it "
            "for this account.");
  EXPECT_EQ(refusal, "Pairing password must contain at least 10 letters or numbers");
  EXPECT_EQ(kind, "error");
  EXPECT_FALSE(app->store().get("gamma.example.ts.net"));
  // A refused key must leave no trace: neither a saved device nor a viewer window.
  EXPECT_TRUE(viewer_titles().empty());
  // One more letter: saved, and a viewer window opens.
  {
    DialogScript script({enter_key("ABCDE-1234F")});
    row_button("gamma")->click();
    EXPECT_EQ(script.answered(), 1u);
  }
  EXPECT_EQ(viewer_titles(), std::vector<std::string>{"gamma - Tarvok Quest Remote"});
  const auto saved = app->store().get("gamma.example.ts.net");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->auth_mode, "pairing");
  // The key is stored without its dash, as the ten characters that count.
  EXPECT_EQ(app->store().pairing_key(*saved), "ABCDE1234F");
  // The page was rebuilt: the row now connects with the saved profile.
  EXPECT_EQ(rows()[1], (Row{"gamma", "gamma.example.ts.net  |  Paired", "Online", "Connect"}));
}

TEST_F(AppTest, ConnectOnAnAutoAuthPeerSavesItInTailscaleMode) {
  tailscale.set_status(test::status_answer({{"k1", peer("beta", "100.64.0.3", true)}}));
  start();
  // No dialog script is set up, because an auto-auth peer must connect without a question. A modal
  // dialog here would go unanswered.
  row_button("beta")->click();
  EXPECT_EQ(viewer_titles(), std::vector<std::string>{"beta - Tarvok Quest Remote"});
  const auto saved = app->store().get("beta.example.ts.net");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->auth_mode, "tailscale");
  // The stable id is the "ID" of the peer's status entry, "n" followed by the host name. The entry
  // has no port, so the saved 45830 does not come from Tailscale.
  EXPECT_EQ(saved->stable_id, "nbeta");
  EXPECT_EQ(saved->port, 45830);
}

TEST_F(AppTest, AddDeviceKeepsTheDialogOpenOnBadInputAndSavesGoodInput) {
  start();
  std::string error;
  int dialogs = 0;
  auto fill = [&](const char* port) {
    // The port is captured by value, since the parameter of fill is gone when the step runs. The
    // counters and strings of the test live long enough to be taken by reference.
    return [&, port](QWidget* w) {
      ++dialogs;
      EXPECT_EQ(w->windowTitle(), QStringLiteral("Add computer"));
      EXPECT_EQ(w->size(), QSize(460, 365));
      w->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral(" Office "));
      w->findChild<QLineEdit*>(QStringLiteral("host"))
          ->setText(QStringLiteral("Office.Example.TS.net."));
      w->findChild<QLineEdit*>(QStringLiteral("port"))->setText(QString::fromUtf8(port));
      EXPECT_EQ(w->findChild<QLineEdit*>(QStringLiteral("key"))->echoMode(), QLineEdit::Password);
      w->findChild<QLineEdit*>(QStringLiteral("key"))->setText(QStringLiteral("abcde-fghij"));
      w->findChild<QPushButton*>(QStringLiteral("save"))->click();
    };
  };
  // The refused port opens a message box over the dialog. Once that is closed, the add dialog is
  // the active one again and differs from the last one answered, so it gets the third step.
  DialogScript script({fill("abc"), accept_box(&error), fill(" 70000 ")});
  app->add_manual_device();
  EXPECT_EQ(script.answered(), 3u);
  EXPECT_EQ(dialogs, 2);  // the same dialog, still open after the refusal
  EXPECT_EQ(error, "Port must be a whole number, not \"abc\"");
  EXPECT_EQ(viewer_titles(), std::vector<std::string>{"Office - Tarvok Quest Remote"});
  // The id is the host in lower case without its final dot, while the saved host keeps the
  // capitals as typed.
  const auto saved = app->store().get("office.example.ts.net");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, "Office");
  EXPECT_EQ(saved->host, "Office.Example.TS.net");
  // " 70000 " is trimmed and brought down to the highest port, 65535, whereas "abc" was refused.
  EXPECT_EQ(saved->port, 65535);
  EXPECT_EQ(app->store().pairing_key(*saved), "ABCDEFGHIJ");
  const auto listed = rows();
  // The new device is in the list beside this computer without another look-up being asked for.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, "Office");
}

TEST_F(AppTest, HostPageFollowsTheRunnerAndRotatesTheKey) {
  start();
  // The status goes on after "Listening", so its beginning is compared.
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }))
      << app->status_value();
  app->render_host();
  ASSERT_NE(app->widget("start"), nullptr);
  EXPECT_FALSE(app->widget("start")->isEnabled());
  EXPECT_TRUE(app->widget("stop")->isEnabled());
  // This pointer is used again after the stop, so the label must be updated in place and not
  // replaced by a rebuilt page.
  auto* status = app->window()->findChild<QLabel*>(QStringLiteral("host_status"));
  EXPECT_EQ(status->text().toStdString(), app->status_value());
  EXPECT_EQ(text_of(app->window(), "host_address"),
            "desk.example.ts.net:" + std::to_string(config->port));
  EXPECT_EQ(text_of(app->window(), "host_ip"), "100.64.0.1:" + std::to_string(config->port));

  app->widget("stop")->click();
  // The thread has ended by the time the click returns, but the "Stopped" text arrives through the
  // event loop and needs the wait below.
  EXPECT_FALSE(app->host_thread().is_running());
  EXPECT_TRUE(app->widget("start")->isEnabled());
  EXPECT_FALSE(app->widget("stop")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return app->status_value() == "Stopped"; }));
  EXPECT_EQ(status->text(), QStringLiteral("Stopped"));
  EXPECT_EQ(app->tray_status(), "Stopped | 0 connected");

  app->widget("start")->click();
  EXPECT_TRUE(app->host_thread().is_running());
  EXPECT_FALSE(app->widget("start")->isEnabled());
  EXPECT_TRUE(app->widget("stop")->isEnabled());

  // Restart: "Stopped" at once, a new host thread about 200 ms later.
  app->restart_host();
  EXPECT_FALSE(app->host_thread().is_running());
  ASSERT_TRUE(wait_until([&] { return app->status_value() == "Stopped"; }));
  ASSERT_TRUE(wait_until([&] { return app->host_thread().is_running(); }, 5000));
  EXPECT_FALSE(app->widget("start")->isEnabled());
  // The rotation below is tried against a live host, so the restarted one has to be listening
  // before a client connects.
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));

  const std::string old_key = config->pairing_key();
  std::string question;
  {
    DialogScript script({[&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      question = box->text().toStdString();
      // Answering No must leave the key as it was; the second dialog answers Yes.
      box->button(QMessageBox::No)->click();
    }});
    app->rotate_key();
    EXPECT_EQ(script.answered(), 1u);
  }
  EXPECT_EQ(question,
            "Rotate the pairing key?\n\nAll saved clients using the old key will need pairing "
            "again.");
  EXPECT_EQ(config->pairing_key(), old_key);
  {
    DialogScript script(
        {[](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); }});
    app->rotate_key();
  }
  // Read through the test's own configuration object, so the rotation is seen outside the window
  // as well as in its label.
  EXPECT_NE(config->pairing_key(), old_key);
  EXPECT_EQ(app->key_value(), config->pairing_key());
  EXPECT_EQ(text_of(app->window(), "pairing_key"), config->pairing_key());
  // The running host checks the new key at the next connection.
  test::AuthOptions with_old_key;
  with_old_key.pairing_key = old_key;
  test::TestClient refused("127.0.0.1", static_cast<std::uint16_t>(config->port));
  // The host was not restarted after the rotation, so this refusal shows that it did not keep the
  // old key from its start.
  EXPECT_EQ(refused.authenticate(with_old_key)["type"], "auth_error");
}

TEST_F(AppTest, StatusFromAnotherThreadReachesTheLabelAndTheTrayLine) {
  start();
  const std::string long_status = "Error — " + std::string(300, 'x');
  std::thread([&] {
    app->set_status(long_status);
    app->set_clients(2);
  }).join();
  // No events have run since the thread ended, so the tray line must be up to date already,
  // whereas the label values below wait for the loop.
  EXPECT_EQ(app->tray_status(), long_status + " | 2 connected");
  ASSERT_TRUE(wait_until([&] { return app->clients_value() == "2 connected"; }));
  // Needs no wait of its own: the status was set before the client count, which has arrived by
  // now.
  EXPECT_EQ(app->status_value(), long_status);  // the label keeps the whole text
}

TEST_F(AppTest, SendFileWithNoClientSaysSoAndOpensNoDialog) {
  start();
  std::string text;
  std::vector<std::string> seen;
  DialogScript script({[&](QWidget* w) {
    // The class name is noted before the answer, so a file dialog opening in place of the message
    // would show up in the list.
    seen.push_back(w->metaObject()->className());
    accept_box (&text)(w);
  }});
  app->send_to_connected_clients();
  test::run_events(50);
  EXPECT_EQ(seen, (std::vector<std::string>{"QMessageBox"}));
  EXPECT_EQ(text, "No remote device is currently connected to this computer.");
}

TEST_F(AppTest, SendFileReachesTheConnectedClientAndSaysHowMany) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  test::TestClient client("127.0.0.1", static_cast<std::uint16_t>(config->port));
  test::AuthOptions options;
  options.pairing_key = config->pairing_key();
  ASSERT_EQ(client.authenticate(options)["type"], "auth_ok");
  // The window must know of the client first, or the send would end in the notice that no device
  // is connected.
  ASSERT_TRUE(wait_until([&] { return app->clients_value() == "1 connected"; }));
  test::write_file(dir.path() / "notes.txt", "for the headset");

  std::string title, text;
  DialogScript script({[&](QWidget* w) {
                         auto* files = qobject_cast<QFileDialog*>(w);
                         ASSERT_NE(files, nullptr) << w->metaObject()->className();
                         title = files->windowTitle().toStdString();
                         const auto chosen =
                             QString::fromStdString((dir.path() / "notes.txt").string());
                         // The dialog's folder model is filled by a worker thread; the
                         // choice holds once the model knows the file. Then end the
                         // dialog as Open does.
                         EXPECT_TRUE(wait_until([&] {
                           files->selectFile(chosen);
                           return files->selectedFiles() == QStringList{chosen};
                         })) << files->selectedFiles().join(u',').toStdString();
                         // QFileDialog makes done() protected, while it is public in QDialog. The
                         // call through the base class still reaches the override, as the function
                         // is virtual.
                         static_cast<QDialog*>(files)->done(QDialog::Accepted);
                       },
                       accept_box(&text)});
  app->send_to_connected_clients();  // returns before the transfer ends
  // answered() goes up before a step runs, so a count of 2 does not yet mean that the second box
  // was read. The non-empty text does.
  ASSERT_TRUE(wait_until([&] { return script.answered() == 2 && !text.empty(); }, 20000))
      << script.answered() << " dialogs answered, title \"" << title << "\"";
  EXPECT_EQ(title, "Send a file to connected Tarvok Remote devices");
  EXPECT_EQ(text, "File sent securely to 1 connected device(s).");
}

TEST_F(AppTest, WithoutATrayTheWindowShowsAtStartAndItsCloseBoxOnlyHidesIt) {
  start();  // Qt's offscreen platform has no system tray
  ASSERT_EQ(app->tray_icon(), nullptr);
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  EXPECT_EQ(app->window()->windowTitle(), QStringLiteral("Tarvok Quest Remote"));
  EXPECT_EQ(app->window()->size(), QSize(1050, 690));
  EXPECT_EQ(app->window()->minimumSize(), QSize(900, 600));
  app->window()->close();
  test::run_events(20);
  // The window object has to survive its close box, since show_window() brings it back below. The
  // host goes on running meanwhile.
  ASSERT_NE(app->window(), nullptr);
  EXPECT_FALSE(app->window()->isVisible());
  EXPECT_TRUE(app->host_thread().is_running());
  app->show_window();
  EXPECT_TRUE(app->window()->isVisible());
  app->hide_window();
  EXPECT_FALSE(app->window()->isVisible());
}

TEST_F(AppTest, AShowRequestOfALaterStartShowsTheHiddenWindow) {
  test::TempDir runtime("tqr-ui-runtime");
  // Set before the first guard is built and restored after the last one is gone, because locals
  // are destroyed in reverse order.
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string mutex = "Local\\TqrUiTest.SingleInstance";
  const std::string event = "Local\\TqrUiTest.ShowWindow";
  app::SingleInstance guard(mutex, event);
  ASSERT_TRUE(guard.acquire());
  // Built directly instead of through start(), which passes no guard.
  app.emplace(*config, false, &guard);
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  app->hide_window();
  test::run_events(100);
  // Staying hidden through 100 ms of events shows that nothing else brings the window back, so the
  // later showing comes from the second start.
  ASSERT_FALSE(app->window()->isVisible());

  app::SingleInstance later(mutex, event);
  // The name is held by the first guard, so this fails; passing true also asks the holder to show
  // its window.
  EXPECT_FALSE(later.acquire(true));
  EXPECT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  app->exit_app();  // closes the guard: a new start takes it
  app::SingleInstance after(mutex, event);
  EXPECT_TRUE(after.acquire());
  // The guard is a local of this test and would be gone by the time TearDown resets the
  // application.
  app.reset();  // before the guard it was given
}

TEST_F(AppTest, CameraSnapshotWithoutACapableDeviceEndsInAnErrorBox) {
  start();
  // The request goes through the host's control port. Before the host is up it could end in a
  // connection error instead of the expected text.
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  app->render_host();
  QPushButton* camera = nullptr;
  // The button is found by its visible text, so renaming it on the page breaks this search.
  for (auto* b : app->window()->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Camera snapshot")) camera = b;
  ASSERT_NE(camera, nullptr);
  std::string text, kind;
  DialogScript script({accept_box(&text, &kind)});
  camera->click();  // the request runs on a worker; the window stays responsive
  // The script's step fills the text, so waiting for it covers the worker's request, the box and
  // its answer.
  ASSERT_TRUE(wait_until([&] { return !text.empty(); }, 20000));
  EXPECT_EQ(text, "no connected device offers this capability");
  EXPECT_EQ(kind, "error");
}

TEST_F(AppTest, ExitRunsOnceAndIgnoresLaterShowRequests) {
  start();
  ASSERT_TRUE(app->host_thread().is_running());
  int exits = 0;
  app->set_on_exit([&] { ++exits; });
  // Turns null when the window is destroyed, so the check after the exit can tell that it is gone
  // and not just hidden.
  QPointer<QWidget> window = app->window();
  app->exit_app();
  EXPECT_TRUE(app->exiting());
  EXPECT_FALSE(app->host_thread().is_running());
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(exits, 1);
  // A second exit does nothing: a host started since stays up.
  ASSERT_TRUE(app->host_thread().start());
  app->exit_app();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(app->host_thread().is_running());
  app->show_window();  // after exit began: ignored
  app->auto_refresh_devices();
  // The exit has already run and will not stop this thread again, so the test ends the host it
  // started itself.
  app->host_thread().stop(true);
}

}  // namespace
}  // namespace tqr::ui
