// The desktop application's window on Qt's offscreen platform, with a real host
// on free ports, a stand-in Tailscale CLI and dialogs answered by script.
#include "ui/desktop_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <thread>

#include "app/access_record.h"
#include "app/config.h"
#include "app/single_instance.h"
#include "protocol/messages.h"
#include "support/fake_tailscale.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/user_key.h"
#include "ui/device_list.h"
#include "ui/host_thread.h"
#include "ui/qt_environment.h"
#include "ui/viewer_window.h"

namespace tqr::ui {
namespace {

using Json = nlohmann::ordered_json;
using test::DialogScript;
using test::wait_until;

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
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return text.toStdString();
}

// One row of the list as a person reads it.
struct Row {
  std::string name, detail, pill, button;
  bool this_device = false;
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
  std::optional<DesktopApp> app;

  void SetUp() override {
    config.emplace(dir.path());
    config->port = test::free_port_pair();
    store.emplace(dir.path());
    tailscale.set_status(test::status_answer());
  }
  void TearDown() override {
    app.reset();
    test::run_events(20);
  }
  void start() {
    app.emplace(*config, false, nullptr);
    test::run_events(20);
    ASSERT_TRUE(test::wait_until([&] { return app->discoveries() > 0 && !app->discovering(); }));
  }
  // A fresh Tailscale look-up, and the page rebuilt from its answer.
  void discover(const std::function<void()>& ask = {}) {
    const auto seen = app->discoveries();
    if (ask)
      ask();
    else
      app->refresh_devices();
    ASSERT_TRUE(test::wait_until([&] { return app->discoveries() > seen && !app->discovering(); }));
  }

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
  QPushButton* row_button(const std::string& name) {
    for (auto* row : app->window()->findChildren<QFrame*>(QStringLiteral("device_row")))
      if (text_of(row, "row_name") == name)
        return row->findChild<QPushButton*>(QStringLiteral("row_button"));
    return nullptr;
  }
  QLineEdit* search() { return app->window()->findChild<QLineEdit*>(QStringLiteral("search")); }
};

// Titles of the open viewer windows.
std::vector<std::string> viewer_titles() {
  std::vector<std::string> titles;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* viewer = dynamic_cast<ViewerWindow*>(w); viewer && viewer->is_alive())
      titles.push_back(viewer->windowTitle().toStdString());
  return titles;
}

// The boxes that block nothing (results that arrive later), by their text.
std::vector<std::string> notices() {
  std::vector<std::string> texts;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w);
        box && box->isVisible() && box->objectName() == QStringLiteral("notice"))
      texts.push_back(box->text().toStdString());
  return texts;
}
void close_notices() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "notice")
      box->close();
  test::run_events(20);
}

// Answers a message box with its default (or only) button, keeping its text.
DialogScript::Step accept_box(std::string* text, std::string* kind = nullptr) {
  return [text, kind](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr) << w->metaObject()->className();
    if (text) *text = box->text().toStdString();
    if (kind) *kind = box->icon() == QMessageBox::Critical ? "error" : "other";
    box->accept();
  };
}

DialogScript::Step enter_key(const char* key, std::string* prompt = nullptr) {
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
  store->upsert("gamma.example.ts.net", "gamma", "gamma.example.ts.net", 45830, "ABCDE-FGHIJ-K");
  store->upsert("zeta.lan", "Zeta", "zeta.lan", 45830, "ABCDE-FGHIJ-K");
  start();
  for (const auto& c : cases) {
    tailscale.set_status(test::status_answer(c.peers));
    discover();
    EXPECT_EQ(rows(), c.expected) << c.what;
    auto* warning = app->window()->findChild<QLabel*>(QStringLiteral("discovery_warning"));
    EXPECT_TRUE(warning == nullptr || warning->isHidden()) << c.what;
  }

  // Tailscale unreadable: this computer (by its host name) and the saved
  // devices, offline, under a warning with the reason.
  tailscale.set_failure("status", 1, "not running");
  discover();
  const auto listed = rows();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[0].this_device);
  EXPECT_EQ(listed[0].button, "Open host");
  EXPECT_EQ(listed[1], (Row{"gamma", "gamma.example.ts.net  |  Paired", "Offline", "Connect"}));
  auto* warning = app->window()->findChild<QLabel*>(QStringLiteral("discovery_warning"));
  ASSERT_NE(warning, nullptr);
  EXPECT_FALSE(warning->isHidden());
  // Said as a person would, with what can still be done.
  EXPECT_EQ(warning->text().toStdString(), discovery_warning("not running"));
  EXPECT_TRUE(warning->text().contains(QStringLiteral("\"+ Add device\"")));
  // Any other failure keeps its reason.
  tailscale.set_failure("status", 1, "bad gateway");
  discover();
  EXPECT_TRUE(warning->text().startsWith(QStringLiteral(
      "Could not read your Tailscale device list, so only this computer is shown. ")))
      << warning->text().toStdString();
  EXPECT_TRUE(warning->text().contains(QStringLiteral("bad gateway")));

  // "Open host" shows the other page.
  row_button(listed[0].name)->click();
  EXPECT_EQ(app->current_page(), "host");
}

TEST_F(AppTest, SearchFiltersLiveAndSurvivesTheRefresh) {
  tailscale.set_status(test::status_answer(
      {{"k1", peer("beta", "100.64.0.3", true)}, {"k2", peer("office", "100.64.0.4", true)}}));
  // A connection the access record still shows as open (a crash left it so):
  // the list is the running host's own, where it is not.
  app::record_access(dir.path(), "connected", app::Peer{"100.64.0.9", 6000}, "Ghost");
  start();
  ASSERT_EQ(rows().size(), 3u);
  auto connected = [&] {
    std::vector<std::string> lines;
    for (auto* label : app->window()->findChildren<QLabel*>(QStringLiteral("connected_text")))
      lines.push_back(label->text().toStdString());
    return lines;
  };
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  std::optional<test::TestClient> client;
  client.emplace("127.0.0.1", static_cast<std::uint16_t>(config->port));
  test::AuthOptions options;
  options.pairing_key = config->pairing_key();
  ASSERT_EQ(client->authenticate(options)["type"], "auth_ok");
  ASSERT_TRUE(wait_until([&] { return connected().size() == 1; }));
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
    search()->setText(QString::fromUtf8(c.search));
    std::vector<std::string> names;
    for (const auto& r : rows()) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.search;
    auto* none = app->window()->findChild<QLabel*>(QStringLiteral("no_match"));
    EXPECT_EQ(none != nullptr, c.names.empty()) << c.search;
    EXPECT_EQ(connected().size(), 1u) << c.search;
  }
  // "No matching computer" comes last, after the connected clients.
  auto* none = app->window()->findChild<QLabel*>(QStringLiteral("no_match"));
  ASSERT_NE(none, nullptr);
  auto* card = none->parentWidget();
  auto* line = app->window()->findChild<QWidget*>(QStringLiteral("connected_client"));
  EXPECT_GT(card->layout()->indexOf(none), card->layout()->indexOf(line));

  // The refresh rebuilds the page and restores the search text.
  search()->setText(QStringLiteral("bet"));
  tailscale.set_status(test::status_answer(
      {{"k1", peer("beta", "100.64.0.3", false)}, {"k3", peer("betamax", "100.64.0.5", true)}}));
  discover([&] { app->auto_refresh_devices(); });
  EXPECT_EQ(search()->text(), QStringLiteral("bet"));
  std::vector<std::string> names;
  for (const auto& r : rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"betamax", "beta"}));

  // The client leaves: its line goes with it.
  client.reset();
  EXPECT_TRUE(wait_until([&] { return connected().empty(); }));
}

// The CLI can take seconds to answer: the look-up runs beside the window, which
// keeps showing (and filtering) the last list until the answer replaces it.
TEST_F(AppTest, ASlowTailscaleAnswerLeavesTheWindowResponsive) {
  tailscale.set_status(test::status_answer({{"k1", peer("beta", "100.64.0.3", true)}}));
  start();
  ASSERT_EQ(rows().size(), 2u);
  tailscale.set_status(test::status_answer(
      {{"k1", peer("beta", "100.64.0.3", true)}, {"k2", peer("gamma", "100.64.0.4", true)}}));
  tailscale.set_delay("status", 2);
  const auto seen = app->discoveries();
  app->refresh_devices();
  EXPECT_TRUE(app->discovering());
  EXPECT_EQ(app->discoveries(), seen);
  search()->setText(QStringLiteral("bet"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].name, "beta");
  // A second request while the first runs is answered by one more look-up.
  app->refresh_devices();
  ASSERT_TRUE(wait_until([&] { return app->discoveries() >= seen + 2 && !app->discovering(); }));
  search()->setText(QString());
  std::vector<std::string> names;
  for (const auto& r : rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Desk", "beta", "gamma"}));
}

TEST_F(AppTest, PairAndConnectAsksForTheKeyAndSavesIt) {
  tailscale.set_status(test::status_answer({{"k1", peer("gamma", "100.64.0.4", true, 67890)}}));
  start();
  ASSERT_EQ(shown(row_button("gamma")), "Pair & connect");

  // Cancel: nothing saved.
  {
    DialogScript script({[](QWidget* w) { qobject_cast<QInputDialog*>(w)->reject(); }});
    row_button("gamma")->click();
    EXPECT_EQ(script.answered(), 1u);
    EXPECT_FALSE(app->store().get("gamma.example.ts.net"));
  }
  // Nine letters and digits: refused by the store, with its message.
  std::string prompt, refusal, kind;
  {
    DialogScript script({enter_key("ABCDE-1234", &prompt), accept_box(&refusal, &kind)});
    row_button("gamma")->click();
    EXPECT_EQ(script.answered(), 2u);
  }
  EXPECT_EQ(prompt,
            "Enter the pairing key shown on gamma.\n\nThis is needed once. It is kept encrypted "
            "for this user account.");
  EXPECT_EQ(refusal, "Pairing password must contain at least 10 letters or numbers");
  EXPECT_EQ(kind, "error");
  EXPECT_FALSE(app->store().get("gamma.example.ts.net"));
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
  EXPECT_EQ(app->store().pairing_key(*saved), "ABCDE1234F");
  // The page was rebuilt: the row now connects with the saved profile.
  EXPECT_EQ(rows()[1], (Row{"gamma", "gamma.example.ts.net  |  Paired", "Online", "Connect"}));
}

TEST_F(AppTest, ConnectOnAnAutoAuthPeerSavesItInTailscaleMode) {
  tailscale.set_status(test::status_answer({{"k1", peer("beta", "100.64.0.3", true)}}));
  start();
  row_button("beta")->click();
  EXPECT_EQ(viewer_titles(), std::vector<std::string>{"beta - Tarvok Quest Remote"});
  const auto saved = app->store().get("beta.example.ts.net");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->auth_mode, "tailscale");
  EXPECT_EQ(saved->stable_id, "nbeta");
  EXPECT_EQ(saved->port, 45830);
}

TEST_F(AppTest, AddDeviceKeepsTheDialogOpenOnBadInputAndSavesGoodInput) {
  start();
  std::string error;
  int dialogs = 0;
  auto fill = [&](const char* port) {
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
  std::string out_of_range;
  DialogScript script({fill("abc"), accept_box(&error), fill(" 70000 "), accept_box(&out_of_range),
                       fill(" 65535 ")});
  app->add_manual_device();
  EXPECT_EQ(script.answered(), 5u);
  EXPECT_EQ(dialogs, 3);  // the same dialog, still open after each refusal
  EXPECT_EQ(error, "Port must be a whole number, not \"abc\"");
  EXPECT_EQ(out_of_range, "Port must be between 1 and 65535, not 70000");
  EXPECT_EQ(viewer_titles(), std::vector<std::string>{"Office - Tarvok Quest Remote"});
  const auto saved = app->store().get("office.example.ts.net");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, "Office");
  EXPECT_EQ(saved->host, "Office.Example.TS.net");
  EXPECT_EQ(saved->port, 65535);
  EXPECT_EQ(app->store().pairing_key(*saved), "ABCDEFGHIJ");
  const auto listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, "Office");
}

TEST_F(AppTest, HostPageFollowsTheRunnerAndRotatesTheKey) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }))
      << app->status_value();
  app->render_host();
  ASSERT_NE(app->widget("start"), nullptr);
  EXPECT_FALSE(app->widget("start")->isEnabled());
  EXPECT_TRUE(app->widget("stop")->isEnabled());
  auto* status = app->window()->findChild<QLabel*>(QStringLiteral("host_status"));
  EXPECT_EQ(status->text().toStdString(), app->status_value());
  EXPECT_EQ(text_of(app->window(), "host_address"),
            "desk.example.ts.net:" + std::to_string(config->port));
  EXPECT_EQ(text_of(app->window(), "host_ip"), "100.64.0.1:" + std::to_string(config->port));

  // Stop returns at once with "Stopping...", every host button held, and the
  // host thread ends without the window waiting for it.
  app->widget("stop")->click();
  EXPECT_EQ(app->host_state(), HostState::stopping);
  EXPECT_EQ(status->text(), QStringLiteral("Stopping..."));
  EXPECT_FALSE(app->widget("start")->isEnabled());
  EXPECT_FALSE(app->widget("stop")->isEnabled());
  EXPECT_FALSE(app->widget("restart")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return app->status_value() == "Stopped"; }));
  EXPECT_FALSE(app->host_thread().is_running());
  EXPECT_EQ(app->host_state(), HostState::stopped);
  EXPECT_TRUE(app->widget("start")->isEnabled());
  EXPECT_FALSE(app->widget("stop")->isEnabled());
  EXPECT_EQ(status->text(), QStringLiteral("Stopped"));
  EXPECT_EQ(app->tray_status(), "Stopped | 0 connected");

  app->widget("start")->click();
  EXPECT_TRUE(app->host_thread().is_running());
  EXPECT_FALSE(app->widget("start")->isEnabled());
  EXPECT_TRUE(app->widget("stop")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));

  // Restart: "Stopping...", "Stopped", then a new host thread 200 ms after the
  // old one ended.
  app->restart_host();
  EXPECT_EQ(app->status_value(), "Stopping...");
  ASSERT_TRUE(wait_until([&] { return app->status_value() == "Stopped"; }));
  ASSERT_TRUE(wait_until([&] { return app->host_thread().is_running(); }, 5000));
  EXPECT_FALSE(app->widget("start")->isEnabled());
  EXPECT_TRUE(app->widget("stop")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));

  const std::string old_key = config->pairing_key();
  std::string question;
  {
    DialogScript script({[&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      question = box->text().toStdString();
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
  EXPECT_NE(config->pairing_key(), old_key);
  EXPECT_EQ(app->key_value(), config->pairing_key());
  EXPECT_EQ(text_of(app->window(), "pairing_key"), config->pairing_key());
  // The running host checks the new key at the next connection.
  test::AuthOptions with_old_key;
  with_old_key.pairing_key = old_key;
  test::TestClient refused("127.0.0.1", static_cast<std::uint16_t>(config->port));
  EXPECT_EQ(refused.authenticate(with_old_key)["type"], "auth_error");
}

TEST_F(AppTest, StatusFromAnotherThreadReachesTheLabelAndTheTrayLine) {
  start();
  const std::string long_status = "Error — " + std::string(300, 'x');
  std::thread([&] {
    app->set_status(long_status);
    app->set_clients(2);
  }).join();
  EXPECT_EQ(app->tray_status(), long_status + " | 2 connected");
  ASSERT_TRUE(wait_until([&] { return app->clients_value() == "2 connected"; }));
  EXPECT_EQ(app->status_value(), long_status);  // the label keeps the whole text
}

TEST_F(AppTest, SendFileWithNoClientSaysSoAndOpensNoDialog) {
  start();
  app->send_to_connected_clients();
  test::run_events(50);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(notices(),
            std::vector<std::string>{"No remote device is currently connected to this computer."});
  close_notices();
}

// While the file goes out, the page says how far it got; the client here
// holds the transfer after its first chunk until the page has shown that.
TEST_F(AppTest, SendFileShowsItsProgressReachesTheConnectedClientAndSaysHowMany) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  test::TestClient client("127.0.0.1", static_cast<std::uint16_t>(config->port));
  test::AuthOptions options;
  options.pairing_key = config->pairing_key();
  ASSERT_EQ(client.authenticate(options)["type"], "auth_ok");
  ASSERT_TRUE(wait_until([&] { return app->clients_value() == "1 connected"; }));
  // Larger than what the socket buffers take in while the client holds it.
  test::write_file(dir.path() / "notes.txt", std::string(48 * 1048576, 'n'));
  std::atomic<bool> go_on{false};
  std::atomic<bool> completed{false};
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool held = false;
    try {
      while (!completed && std::chrono::steady_clock::now() < until) {
        const auto frame = client.read_message();
        if (!frame) continue;
        completed = frame->type == protocol::MSG_FILE_COMPLETE;
        if (frame->type == protocol::MSG_FILE_CHUNK && !held) {
          held = true;
          while (!go_on && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    } catch (const std::exception&) {
      // The connection ended: `completed` tells whether the file got through.
    }
  });
  struct Release {
    std::atomic<bool>& go_on;
    std::thread& reader;
    ~Release() {
      go_on = true;
      reader.join();
    }
  } release{go_on, reader};
  app->render_host();
  // Looked up each time: a page may be built anew meanwhile.
  auto sending_text = [&] {
    const auto* label = app->window()->findChild<QLabel*>(QStringLiteral("sending_text"));
    return label ? label->text() : QString();
  };
  auto sending_bar = [&] {
    const auto* bar = app->window()->findChild<QProgressBar*>(QStringLiteral("sending_bar"));
    return bar ? std::pair(bar->maximum(), bar->value()) : std::pair(-1, -1);
  };

  std::string title;
  DialogScript script({[&](QWidget* w) {
    auto* files = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(files, nullptr) << w->metaObject()->className();
    title = files->windowTitle().toStdString();
    const auto chosen = QString::fromStdString((dir.path() / "notes.txt").string());
    // The dialog's folder model is filled by a worker thread; the
    // choice holds once the model knows the file. Then end the
    // dialog as Open does.
    EXPECT_TRUE(wait_until([&] {
      files->selectFile(chosen);
      return files->selectedFiles() == QStringList{chosen};
    })) << files->selectedFiles().join(u',').toStdString();
    static_cast<QDialog*>(files)->done(QDialog::Accepted);
  }});
  app->send_to_connected_clients();  // returns before the transfer ends
  const QRegularExpression shown(QStringLiteral("^Sending notes\\.txt: (\\d+)%$"));
  // The first chunks may still round to 0%; the held client lets the host get
  // as far as the socket buffers take, which is more than 0% and far from 100%.
  int percent = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto match = shown.match(sending_text());
        percent = match.hasMatch() ? match.captured(1).toInt() : 0;
        return percent > 0;
      },
      20000))
      << sending_text().toStdString();
  EXPECT_LT(percent, 100);
  EXPECT_EQ(sending_bar(), std::pair(100, percent));
  go_on = true;
  // The result comes in a box that blocks no window (a viewer keeps its keys).
  ASSERT_TRUE(wait_until([&] { return !notices().empty(); }, 20000))
      << script.answered() << " dialogs answered, title \"" << title << "\"";
  ASSERT_TRUE(wait_until([&] { return completed.load(); }, 20000));
  EXPECT_EQ(title, "Send a file to connected Tarvok Remote devices");
  EXPECT_EQ(notices(), std::vector<std::string>{"File sent securely to 1 connected device(s)."});
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The page's "sending" line is gone with the transfer.
  app->render_host();
  EXPECT_FALSE(app->window()->findChild<QWidget*>(QStringLiteral("sending"))->isVisible());
  close_notices();
}

// Without a tray, hiding the window would leave a program that holds the port
// and cannot be reached: the window shows at start, offers no "Hide to tray",
// and its close box asks and exits.
TEST_F(AppTest, WithoutATrayClosingTheWindowAsksAndExits) {
  start();  // Qt's offscreen platform has no system tray
  ASSERT_EQ(app->tray_icon(), nullptr);
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  EXPECT_EQ(app->window()->windowTitle(), QStringLiteral("Tarvok Quest Remote"));
  EXPECT_EQ(app->window()->size(), QSize(1050, 690));
  EXPECT_EQ(app->window()->minimumSize(), QSize(900, 600));
  app->render_host();
  for (auto* b : app->window()->findChildren<QPushButton*>())
    EXPECT_NE(b->text(), QStringLiteral("Hide to tray"));
  int exits = 0;
  app->set_on_exit([&] { ++exits; });

  std::string question;
  {
    DialogScript script({[&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      question = box->text().toStdString();
      box->button(QMessageBox::No)->click();
    }});
    app->window()->close();
    test::run_events(50);
    EXPECT_EQ(script.answered(), 1u);
  }
  EXPECT_EQ(question.rfind("Exit Tarvok Quest Remote?", 0), 0u) << question;
  EXPECT_NE(question.find("no system tray"), std::string::npos) << question;
  EXPECT_TRUE(app->window()->isVisible());
  EXPECT_TRUE(app->host_thread().is_running());
  EXPECT_EQ(exits, 0);

  {
    DialogScript script(
        {[](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); }});
    QPointer<QWidget> window = app->window();
    window->close();
    test::run_events(50);
    EXPECT_TRUE(window.isNull());
  }
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(app->host_thread().is_running());
}

TEST_F(AppTest, AShowRequestOfALaterStartShowsTheHiddenWindow) {
  test::TempDir runtime("tqr-ui-runtime");
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string mutex = "Local\\TqrUiTest.SingleInstance";
  const std::string event = "Local\\TqrUiTest.ShowWindow";
  app::SingleInstance guard(mutex, event);
  ASSERT_TRUE(guard.acquire());
  app.emplace(*config, false, &guard);
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  app->hide_window();
  test::run_events(100);
  ASSERT_FALSE(app->window()->isVisible());

  app::SingleInstance later(mutex, event);
  EXPECT_FALSE(later.acquire(true));
  EXPECT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  app->exit_app();  // closes the guard: a new start takes it
  app::SingleInstance after(mutex, event);
  EXPECT_TRUE(after.acquire());
  app.reset();  // before the guard it was given
}

TEST_F(AppTest, CameraSnapshotWithoutACapableDeviceEndsInAnErrorBox) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  app->render_host();
  QPushButton* camera = nullptr;
  for (auto* b : app->window()->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Camera snapshot")) camera = b;
  ASSERT_NE(camera, nullptr);
  camera->click();  // the request runs on a worker; the window stays responsive
  ASSERT_TRUE(wait_until([&] { return !notices().empty(); }, 20000));
  EXPECT_EQ(notices(), std::vector<std::string>{"no connected device offers this capability"});
  EXPECT_EQ(app->waiting_box(), nullptr);
  close_notices();
}

TEST_F(AppTest, ExitRunsOnceAndIgnoresLaterShowRequests) {
  start();
  ASSERT_TRUE(app->host_thread().is_running());
  int exits = 0;
  app->set_on_exit([&] { ++exits; });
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
  app->host_thread().stop(true);
}

// The tray's "Exit" runs while a dialog may be up (it is queued, so it runs in
// the dialog's own event loop): the program must end cleanly instead of
// destroying the window, and with it the dialog, under the dialog's exec().
// Under AddressSanitizer a dialog destroyed twice fails this test.
TEST_F(AppTest, ExitWhileADialogIsOpenEndsCleanly) {
  config->port = test::free_port_pair();
  store->upsert("127.0.0.1", "Loop", "127.0.0.1", config->port, config->pairing_key());
  struct Case {
    const char* what;
    std::size_t dialogs;  // answered before the exit: the exit comes in the last one
    std::function<void(DesktopApp&)> open;
  } cases[] = {
      {"the add-device dialog", 1, [](DesktopApp& a) { a.add_manual_device(); }},
      {"an error box over the add-device dialog", 2, [](DesktopApp& a) { a.add_manual_device(); }},
      {"the rotate-key question", 1, [](DesktopApp& a) { a.rotate_key(); }},
      {"the pairing prompt", 1,
       [](DesktopApp& a) {
         DeviceEntry entry;
         entry.id = entry.name = entry.host = "omega";
         a.connections().open(entry, DeviceAction::pair_and_connect);
       }},
      {"a viewer's file dialog", 1,
       [](DesktopApp& a) {
         DeviceEntry saved;
         saved.id = "127.0.0.1";
         a.connections().open(saved, DeviceAction::connect_saved);
         ASSERT_EQ(a.viewers().size(), 1u);
         a.viewers()[0]->choose_files();
       }},
  };
  for (const auto& c : cases) {
    start();
    int exits = 0;
    app->set_on_exit([&] { ++exits; });
    const std::string key = config->pairing_key();
    QPointer<QWidget> window = app->window();
    std::vector<DialogScript::Step> steps;
    if (c.dialogs == 2)
      steps.push_back([](QWidget* w) {
        w->findChild<QLineEdit*>(QStringLiteral("port"))->setText(QStringLiteral("x"));
        w->findChild<QPushButton*>(QStringLiteral("save"))->click();
      });
    steps.push_back([&](QWidget*) { app->post([&] { app->exit_app(); }); });
    DialogScript script(steps);
    c.open(*app);
    EXPECT_EQ(script.answered(), c.dialogs) << c.what;
    test::run_events(50);
    EXPECT_EQ(exits, 1) << c.what;
    EXPECT_TRUE(window.isNull()) << c.what;
    EXPECT_FALSE(app->host_thread().is_running()) << c.what;
    EXPECT_EQ(config->pairing_key(), key) << c.what;  // the question was not taken as a yes
    EXPECT_TRUE(viewer_titles().empty()) << c.what;
    EXPECT_FALSE(app->store().get("omega")) << c.what;
    app.reset();
    test::run_events(50);
  }
}

// One mistyped key, a rotated host key or a changed certificate must not leave a
// row that fails for ever: every saved row can be paired again or removed.
TEST_F(AppTest, ASavedDeviceCanBePairedAgainOrRemoved) {
  store->upsert("gamma.example.ts.net", "gamma", "gamma.example.ts.net", 45831, "ABCDE-FGHIJ-K");
  store->update_fingerprint("gamma.example.ts.net", "AB:CD");
  store->upsert("zeta.lan", "Zeta", "zeta.lan", 45830, "ABCDE-FGHIJ-K");
  tailscale.set_status(test::status_answer({{"k1", peer("gamma", "100.64.0.4", true, 67890)}}));
  start();
  auto row_named = [&](const std::string& name) -> QFrame* {
    for (auto* row : app->window()->findChildren<QFrame*>(QStringLiteral("device_row")))
      if (text_of(row, "row_name") == name) return row;
    return nullptr;
  };
  auto button_in = [&](const std::string& name, const char* object) -> QPushButton* {
    auto* row = row_named(name);
    return row ? row->findChild<QPushButton*>(QString::fromUtf8(object)) : nullptr;
  };
  EXPECT_EQ(button_in("Desk", "row_pair_again"), nullptr);  // this computer
  ASSERT_NE(button_in("gamma", "row_pair_again"), nullptr);
  ASSERT_NE(button_in("Zeta", "row_remove"), nullptr);
  EXPECT_EQ(shown(button_in("gamma", "row_pair_again")), "Pair again");
  EXPECT_EQ(shown(button_in("gamma", "row_remove")), "Remove");

  // Pair again: a new key, the pin dropped, the saved port kept, a viewer opens.
  {
    DialogScript script({enter_key("ZYXWV-UTSRQ")});
    button_in("gamma", "row_pair_again")->click();
    EXPECT_EQ(script.answered(), 1u);
  }
  auto gamma = app->store().get("gamma.example.ts.net");
  ASSERT_TRUE(gamma);
  EXPECT_EQ(app->store().pairing_key(*gamma), "ZYXWVUTSRQ");
  EXPECT_EQ(gamma->fingerprint, "");
  EXPECT_EQ(gamma->port, 45831);
  EXPECT_EQ(viewer_titles(), std::vector<std::string>{"gamma - Tarvok Quest Remote"});

  // Remove asks first; "No" keeps it.
  std::string question;
  {
    DialogScript script({[&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      question = box->text().toStdString();
      box->button(QMessageBox::No)->click();
    }});
    button_in("Zeta", "row_remove")->click();
  }
  EXPECT_EQ(question.rfind("Remove Zeta from your computers?", 0), 0u) << question;
  EXPECT_TRUE(app->store().get("zeta.lan"));
  for (const char* name : {"Zeta", "gamma"}) {
    DialogScript script(
        {[](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); }});
    button_in(name, "row_remove")->click();
    EXPECT_EQ(script.answered(), 1u);
  }
  EXPECT_FALSE(app->store().get("zeta.lan"));
  EXPECT_FALSE(app->store().get("gamma.example.ts.net"));
  EXPECT_FALSE(peers::DeviceStore(dir.path()).get("zeta.lan"));
  // A removed saved-only device leaves the list; a discovered one is offered
  // for pairing again.
  EXPECT_EQ(row_named("Zeta"), nullptr);
  EXPECT_EQ(rows()[1], (Row{"gamma", "gamma.example.ts.net", "Online", "Pair & connect"}));
}

// The host failed ("port in use"): "Start host" is offered again at once.
TEST_F(AppTest, TheButtonsFollowAHostThatFailed) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
  config->port = taken.local_endpoint().port();
  start();
  app->render_host();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Error — ", 0) == 0; }))
      << app->status_value();
  ASSERT_TRUE(wait_until([&] { return app->widget("start")->isEnabled(); }));
  EXPECT_FALSE(app->widget("stop")->isEnabled());
  EXPECT_EQ(app->host_state(), HostState::stopped);
  // Once the port is free, "Start host" brings the host up.
  taken.close();
  app->widget("start")->click();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  EXPECT_FALSE(app->widget("start")->isEnabled());
}

// The 10-second refresh changes nothing when nothing changed: the same row
// widgets stay, and so does the scroll position.
TEST_F(AppTest, ARefreshChangesOnlyWhatChanged) {
  Json peers = Json::object();
  for (int i = 0; i < 14; ++i) {
    const std::string name = "pc" + std::to_string(10 + i);
    peers["k" + std::to_string(i)] = peer(name, "100.64.1." + std::to_string(i), true);
  }
  tailscale.set_status(test::status_answer(peers));
  start();
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  test::run_events(50);
  auto* scroll = app->window()->findChild<QScrollArea*>(QStringLiteral("page_scroll"));
  ASSERT_NE(scroll, nullptr);
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 200);
  scroll->verticalScrollBar()->setValue(200);
  auto widgets = [&] {
    std::vector<QFrame*> list;
    for (auto* row : app->window()->findChildren<QFrame*>(QStringLiteral("device_row")))
      list.push_back(row);
    return list;
  };
  const auto before = widgets();
  ASSERT_EQ(before.size(), 15u);
  discover([&] { app->auto_refresh_devices(); });
  test::run_events(20);
  EXPECT_EQ(widgets(), before);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 200);

  // One peer goes offline: its row is built anew, the others stay.
  peers["k3"]["Online"] = false;
  tailscale.set_status(test::status_answer(peers));
  discover();
  test::run_events(20);
  const auto after = widgets();
  ASSERT_EQ(after.size(), 15u);
  std::size_t kept = 0;
  for (auto* row : after) kept += std::count(before.begin(), before.end(), row);
  EXPECT_EQ(kept, 14u);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 200);
}

// Viewer windows are windows of their own (a taskbar button each on Windows,
// not kept above the main window nor minimised with it), tracked by the
// application: a question before exiting with them open, and closed on exit.
TEST_F(AppTest, ViewerWindowsAreTopLevelAndExitAsksAboutThem) {
  tailscale.set_status(test::status_answer({{"k1", peer("beta", "100.64.0.3", true)}}));
  start();
  row_button("beta")->click();
  ASSERT_EQ(app->viewers().size(), 1u);
  ViewerWindow* viewer = app->viewers()[0];
  EXPECT_EQ(viewer->parentWidget(), nullptr);
  EXPECT_TRUE(viewer->isWindow());

  int exits = 0;
  app->set_on_exit([&] { ++exits; });
  std::string question;
  {
    DialogScript script({[&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      question = box->text().toStdString();
      box->button(QMessageBox::No)->click();
    }});
    app->request_exit();
  }
  EXPECT_NE(question.find("A viewer window is open; it will be closed."), std::string::npos)
      << question;
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(app->viewers().size(), 1u);
  {
    DialogScript script(
        {[](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); }});
    app->request_exit();
  }
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(app->viewers().empty());
}

TEST_F(AppTest, TheAddDialogHasACancelButton) {
  start();
  DialogScript script({[](QWidget* w) {
    w->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("Office"));
    w->findChild<QLineEdit*>(QStringLiteral("host"))->setText(QStringLiteral("office.lan"));
    w->findChild<QLineEdit*>(QStringLiteral("key"))->setText(QStringLiteral("abcde-fghij"));
    auto* cancel = w->findChild<QPushButton*>(QStringLiteral("cancel"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(shown(cancel), "Cancel");
    cancel->click();
  }});
  app->add_manual_device();
  EXPECT_EQ(script.answered(), 1u);
  EXPECT_FALSE(app->store().get("office.lan"));
  EXPECT_TRUE(viewer_titles().empty());
}

// The owner compares this computer's certificate fingerprint with what a
// headset shows when it first connects.
TEST_F(AppTest, ThisComputerShowsItsCertificateFingerprint) {
  start();
  app->render_host();
  const std::string print = config->certificate_fingerprint();
  ASSERT_EQ(print.size(), 95u);  // 32 pairs and 31 colons
  EXPECT_EQ(text_of(app->window(), "fingerprint"), print);
  // Texts true on every system.
  for (auto* label : app->window()->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains(QStringLiteral("DPAPI"))) << label->text().toStdString();
}

// A device request waits for a person on the headset: the box says so and
// can cancel; repeated clicks ask once.
TEST_F(AppTest, ADeviceRequestWaitsForApprovalWithACancel) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->status_value().rfind("Listening", 0) == 0; }));
  test::TestClient client("127.0.0.1", static_cast<std::uint16_t>(config->port));
  test::AuthOptions options;
  options.pairing_key = config->pairing_key();
  options.features = {"device_camera_v1"};
  ASSERT_EQ(client.authenticate(options)["type"], "auth_ok");
  ASSERT_TRUE(wait_until([&] { return app->clients_value() == "1 connected"; }));
  app->render_host();
  app->widget("camera")->click();
  ASSERT_NE(app->waiting_box(), nullptr);
  EXPECT_TRUE(app->waiting_box()->isVisible());
  EXPECT_EQ(
      app->waiting_box()->text().toStdString().rfind("Waiting for approval on the headset", 0), 0u);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QPointer<QMessageBox> box = app->waiting_box();
  app->widget("camera")->click();
  app->widget("microphone")->click();
  EXPECT_EQ(app->waiting_box(), box.data());
  // Cancel: the box goes and no result box follows.
  box->button(QMessageBox::Cancel)->click();
  test::run_events(700);
  EXPECT_TRUE(box.isNull());
  EXPECT_TRUE(notices().empty());
  // A new click asks again.
  app->widget("camera")->click();
  EXPECT_NE(app->waiting_box(), nullptr);
}

// Where the main window was is where it opens next time, while a screen
// still shows it.
TEST_F(AppTest, TheWindowOpensWhereItWasLeft) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  app->window()->setGeometry(20, 30, 910, 610);
  test::run_events(20);
  app->exit_app();
  app.reset();
  start();
  EXPECT_EQ(app->window()->geometry(), QRect(20, 30, 910, 610));
  app->exit_app();
  app.reset();

  // A place no screen shows any more (a monitor unplugged): the default.
  Json windows = Json::parse(test::read_file(dir.path() / "windows.json"));
  windows["main"] = {5000, 4000, 910, 610};
  test::write_file(dir.path() / "windows.json", windows.dump());
  start();
  EXPECT_EQ(app->window()->size(), QSize(1050, 690));
  EXPECT_NE(app->window()->pos(), QPoint(5000, 4000));
}

// Each computer's viewer window opens where that computer's window was closed.
TEST_F(AppTest, AViewerWindowOpensWhereItsComputerWasLastShown) {
  tailscale.set_status(test::status_answer({{"k1", peer("beta", "100.64.0.3", true)}}));
  start();
  row_button("beta")->click();
  ASSERT_EQ(app->viewers().size(), 1u);
  ViewerWindow* first = app->viewers()[0];
  first->setGeometry(30, 40, 760, 500);
  test::run_events(20);
  first->close_viewer();
  test::run_events(50);
  ASSERT_TRUE(app->viewers().empty());

  row_button("beta")->click();
  ASSERT_EQ(app->viewers().size(), 1u);
  EXPECT_EQ(app->viewers()[0]->geometry(), QRect(30, 40, 760, 500));
}

// Ctrl+F searches, Ctrl+N adds a computer, F5 asks Tailscale again, Ctrl+Q quits.
TEST_F(AppTest, KeysAPcOwnerExpects) {
  start();
  ASSERT_TRUE(wait_until([&] { return app->window()->isVisible(); }, 5000));
  app->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app->window()));
  app->render_host();
  QTest::keyClick(app->window(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(app->current_page(), "devices");
  EXPECT_TRUE(search()->hasFocus());

  discover([&] { QTest::keyClick(app->window(), Qt::Key_F5); });

  {
    DialogScript script({[](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("Add computer"));
      qobject_cast<QDialog*>(w)->reject();
    }});
    QTest::keyClick(app->window(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(script.answered(), 1u);
  }
  int exits = 0;
  app->set_on_exit([&] { ++exits; });
  DialogScript script(
      {[](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); }});
  app->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app->window()));
  QTest::keyClick(app->window(), Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return exits == 1; }));
}

}  // namespace
}  // namespace tqr::ui
