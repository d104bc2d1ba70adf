/*
 * Runs the desktop application: one window with two pages, a tray icon, the host runner and the
 * look-up of devices. Worker threads hand their results to the window thread through Shared::post,
 * which addresses the poster object; the destructor clears that pointer before it waits for
 * threads, so late answers are dropped. Opening a page rebuilds it: clear_content discards the old
 * widgets and a render function makes new ones from values the application keeps, such as
 * status_value_, key_value_ and discovery_. run_team_gui starts Qt, then the application, then the
 * event loop, in that order.
 */
#include "ui/team_app.h"

#include <spdlog/spdlog.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>

#include "app/access_record.h"
#include "app/config.h"
#include "app/single_instance.h"
#include "app/text.h"
#include "app/version.h"
#include "host/control_port.h"
#include "host/remote_host.h"
#include "peers/tailscale.h"
#include "platform/open_file.h"
#include "platform/thread_name.h"
#include "ui/device_actions.h"
#include "ui/host_thread.h"
#include "ui/qt_start.h"
#include "ui/style.h"
#include "ui/tray_image.h"
#include "ui/tray_text.h"
#include "ui/viewer_seam.h"
#include "ui/viewer_window.h"

namespace tqr::ui {

namespace {

// Milliseconds between automatic look-ups, so 10000 is ten seconds. The pause is counted from the
// start of a look-up, however long its answer takes.
constexpr int REFRESH_MS = 10000;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}
QString app_name() {
  return QString::fromUtf8(app::APP_NAME.data(), app::APP_NAME.size());
}

// Like the two boxes below, this holds its caller in a nested event loop until it is dismissed.
// Posted work still runs meanwhile, so the page behind it may be rebuilt while the box is open.
void error_box(QWidget* parent, const std::string& message) {
  QMessageBox::critical(parent, app_name(), qs(message));
}
void info_box(QWidget* parent, const std::string& message) {
  QMessageBox::information(parent, app_name(), qs(message));
}
void warning_box(QWidget* parent, const std::string& message) {
  QMessageBox::warning(parent, app_name(), qs(message));
}

// `parent` may be null: the layout the label is added to then supplies one.
QLabel* make_label(const QString& text, QWidget* parent, FontRole role, double points,
                   const char* color, const char* background = nullptr, int pad_x = 0,
                   int pad_y = 0) {
  auto* label = new QLabel(text, parent);
  label->setFont(ui_font(role, points));
  label->setStyleSheet(label_style(color, background, pad_x, pad_y));
  return label;
}

QLabel* caption(const QString& text, QWidget* parent, double points = 9) {
  return make_label(text, parent, FontRole::semibold, points, colors::muted);
}

// Takes a widget out of the window at once and deletes it once control is back
// in the event loop: the widget may be the one whose signal is being handled.
void discard(QWidget* widget) {
  widget->hide();
  // Without a parent the widget leaves its layout and no longer turns up in findChildren, so a
  // page rebuilt in the same call starts empty.
  widget->setParent(nullptr);
  widget->deleteLater();
}

}  // namespace

// The main window: its close box hides it; only exit_app destroys it.
class MainWindow : public QWidget {
 public:
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // An accepted close event would hide the window by itself. Ignored, it leaves the outcome to
    // on_close, and without a callback the window stays open.
    event->ignore();
    if (on_close) on_close();
  }
};

// What the host thread and other threads reach: the live status, and the
// object that queued work is posted to while the application exists.
struct TeamApp::Shared {
  // Guards the fields below. post holds it while it queues and the destructor takes it to clear
  // `poster`, so no work can be addressed to a poster that is being deleted.
  mutable std::mutex mutex;
  // Null until the constructor fills it in and again after the destructor has cleared it; post
  // drops work in both states.
  QObject* poster = nullptr;
  std::string status = "Starting";
  std::size_t clients = 0;

  // The host callbacks: they hold this object, not the application, so a host
  // thread that outlives the window only posts into nothing. `app` is touched
  // only by the posted work, which runs while the application exists.
  void status_changed(TeamApp* app, const std::string& text);
  void clients_changed(TeamApp* app, std::size_t count);

  // Queues even when called on the window thread, so the work does not run inside its caller. A
  // delay starts only when the queued part runs: with 200 the work waits for its turn in the queue
  // and then another 200 ms. The timer is made there because it needs a thread with an event loop,
  // and it has the poster as context, so it dies with it.
  void post(std::function<void()> work, int delay_ms) {
    std::lock_guard lock(mutex);
    if (!poster) return;
    QObject* target = poster;
    QMetaObject::invokeMethod(
        target,
        [target, work = std::move(work), delay_ms] {
          if (delay_ms > 0)
            QTimer::singleShot(delay_ms, target, work);
          else
            work();
        },
        Qt::QueuedConnection);
  }
};

TeamApp::TeamApp(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance)
    : config_(config),
      instance_(instance),
      shared_(std::make_shared<Shared>()),
      poster_(new QObject),
      store_(config.root) {
  // 1. The window, hidden until it is asked for.
  window_ = new MainWindow;
  window_->setWindowTitle(app_name());
  window_->resize(1050, 690);
  window_->setMinimumSize(900, 600);
  window_->setObjectName(QStringLiteral("main_window"));
  window_->setStyleSheet(QStringLiteral("#main_window { background: %1; }").arg(colors::bg));
  window_->setAttribute(Qt::WA_StyledBackground);

  // 2. State, the host and its runner.
  shared_->poster = poster_;
  // Kept here so that render_host can show the key without asking the configuration; rotate_key
  // renews it.
  key_value_ = config.pairing_key();
  // Built after `poster` is filled in: a status reported earlier would be stored in Shared, but
  // the update of its label would be dropped.
  host_thread_ = std::make_unique<HostThread>(
      std::make_shared<host::RemoteHost>(
          config,
          [this, shared = shared_](const std::string& text) { shared->status_changed(this, text); },
          [this, shared = shared_](std::size_t count) { shared->clients_changed(this, count); }),
      [this, shared = shared_](const std::string& text) { shared->status_changed(this, text); });

  // 3. and 4. Sidebar and content.
  auto* shell = new QHBoxLayout(window_);
  shell->setContentsMargins(0, 0, 0, 0);
  shell->setSpacing(0);
  auto* sidebar = new QWidget(window_);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(220);
  sidebar->setAttribute(Qt::WA_StyledBackground);
  sidebar->setStyleSheet(QStringLiteral("#sidebar { background: %1; }").arg(colors::side));
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(0, 0, 0, 18);
  side->setSpacing(0);
  auto* title =
      make_label(QStringLiteral("Tarvok Remote"), sidebar, FontRole::semibold, 20, colors::white);
  // Padding rather than contents margins: the style sheet's box model replaces
  // a label's contents margins when the font changes.
  title->setStyleSheet(label_style(colors::white) +
                       QStringLiteral(" padding: 26px 0px 34px 22px;"));
  // Where "Segoe UI" is missing the stand-in family is wider: shrink the title
  // until it fits the sidebar rather than cutting it.
  QFont title_font = title->font();
  // The text may take 220 - 22 - 8 = 190 pixels, which is the sidebar less the left padding and 8
  // pixels to spare. From 20 points the size drops by one per turn, and the lower bound of 12 ends
  // the loop even when the text is still too wide.
  while (QFontMetrics(title_font).horizontalAdvance(title->text()) > 220 - 22 - 8 &&
         title_font.pointSizeF() > 12)
    title_font.setPointSizeF(title_font.pointSizeF() - 1);
  title->setFont(title_font);
  side->addWidget(title);
  const std::pair<const char*, const char*> pages[] = {{"devices", "Devices"},
                                                       {"host", "This computer"}};
  for (const auto& [page, text] : pages) {
    auto* entry = new QPushButton(QString::fromUtf8(text), sidebar);
    entry->setFlat(true);
    entry->setCursor(Qt::PointingHandCursor);
    entry->setFont(ui_font(FontRole::semibold, 11));
    // A std::string, so that the comparison in the handler below compares text; two const char*
    // would compare addresses.
    const std::string name = page;
    QObject::connect(entry, &QPushButton::clicked, entry, [this, name] {
      if (name == "devices") {
        // The page appears at once with what the last look-up found, and the new look-up redraws
        // it when its answer arrives.
        render_devices();
        refresh_devices();
      } else
        render_host();
    });
    // Kept by page name, which is how clear_content finds the entry to mark as active.
    nav_buttons_[page] = entry;
    side->addWidget(entry);
  }
  side->addStretch(1);
  auto* note = make_label(QStringLiteral("Private via Tailscale"), sidebar, FontRole::semibold, 9,
                          colors::sidebar_note);
  note->setContentsMargins(18, 0, 18, 3);
  side->addWidget(note);
  auto* version = make_label(QStringLiteral("v%1").arg(QString::fromUtf8(app::HOST_VERSION.data(),
                                                                         app::HOST_VERSION.size())),
                             sidebar, FontRole::plain, 8, colors::sidebar_version);
  version->setContentsMargins(18, 0, 18, 0);
  side->addWidget(version);
  shell->addWidget(sidebar);

  content_ = new QWidget(window_);
  content_->setObjectName(QStringLiteral("content"));
  content_->setAttribute(Qt::WA_StyledBackground);
  content_->setStyleSheet(QStringLiteral("#content { background: %1; }").arg(colors::bg));
  content_layout_ = new QVBoxLayout(content_);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->setSpacing(0);
  shell->addWidget(content_, 1);

  // 5. The tray, where the system has one; without it the window is the only way in.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    build_tray();
  else
    show_on_start = true;

  // 6. The close box hides.
  window_->on_close = [this] { hide_window(); };

  // 7. Show requests of later starts.
  if (instance_) {
    auto shared = shared_;
    // The request is posted, so show_window runs on the window thread whichever thread reports it.
    // The handler holds `shared` by value, which keeps post usable for as long as the handler
    // exists.
    instance_->watch_show_requests([this, shared] { shared->post([this] { show_window(); }, 0); });
  }

  // 8. to 10. The first look-up runs while the page shows what is known
  // without Tailscale: this computer and the saved devices.
  start_host();
  // The answer comes back as posted work, so it cannot be handled between these two calls, however
  // quick the look-up is.
  refresh_devices();
  render_devices();
  // Starts the chain of automatic look-ups; each run of auto_refresh_devices posts the next one.
  post([this] { auto_refresh_devices(); }, REFRESH_MS);
  // The flag was forced to true above where there is no tray. As posted work, the window opens
  // only once the event loop is running.
  if (show_on_start) post([this] { show_window(); }, 100);
}

// Cuts off posting first, then ends the threads that post, and deletes the Qt objects last. It
// must work both after exit_app and without it, so the window may already be gone.
TeamApp::~TeamApp() {
  {
    // The lock covers this block only. A look-up about to post needs the same mutex, so holding it
    // across the join below would leave both threads waiting for each other.
    std::lock_guard lock(shared_->mutex);
    shared_->poster = nullptr;
  }
  if (instance_) instance_->close();
  host_thread_.reset();
  // A look-up still running ends within the CLI's time limit; its answer is
  // dropped with the poster.
  if (discovery_thread_.joinable()) discovery_thread_.join();
  // The icon and the menu have no parent, and setContextMenu does not pass on ownership, so both
  // are deleted here, the icon before the menu it refers to.
  delete tray_icon_;
  delete tray_menu_;
  // Null after exit_app, in which case the delete does nothing.
  delete window_.data();
  // Goes last because it is the context of the tray's connections and the address of queued work;
  // whatever is still queued is dropped with it.
  delete poster_;
}

// Null once exit_app has run.
QWidget* TeamApp::window() const {
  return window_.data();
}

void TeamApp::post(std::function<void()> work, int delay_ms) {
  shared_->post(std::move(work), delay_ms);
}

// Null both for a name that the page on show has not registered and for a widget already deleted,
// so callers need a single test.
QPushButton* TeamApp::widget(const std::string& name) const {
  const auto found = widgets_.find(name);
  return found == widgets_.end() ? nullptr : found->second.data();
}

// --- Host status -------------------------------------------------------------

void TeamApp::set_label(QPointer<QLabel>& label, std::string& value, const std::string& text) {
  // Stored even when no label is on show: render_host later builds its label from this value.
  value = text;
  if (label) label->setText(qs(text));
}

// Stores the text for the tray line and posts the change of the widgets. refresh_tray reads the
// stored value, so with two quick changes the tray may show the second while the label still gets
// the first.
void TeamApp::Shared::status_changed(TeamApp* app, const std::string& text) {
  {
    // Released before post is called, which locks the same mutex; std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard lock(mutex);
    status = text;
  }
  // Qt's tray icon belongs to the window thread, so its tooltip and menu are
  // refreshed there too.
  post(
      [app, text] {
        app->set_label(app->status_label_, app->status_value_, text);
        if (app->tray_icon_) app->tray_icon_->setToolTip(qs(tray_tooltip(text)));
        app->refresh_tray();
      },
      0);
}

// Takes the same two steps as status_changed: the count is stored for tray_status, and the label
// text made by clients_text is set in posted work.
void TeamApp::Shared::clients_changed(TeamApp* app, std::size_t count) {
  {
    std::lock_guard lock(mutex);
    clients = count;
  }
  post(
      [app, count] {
        app->set_label(app->clients_label_, app->clients_value_, clients_text(count));
        app->refresh_tray();
      },
      0);
}

// Goes the way of the host callbacks, so the label changes on a later turn of the event loop and
// not before this returns.
void TeamApp::set_status(const std::string& text) {
  shared_->status_changed(this, text);
}

void TeamApp::set_clients(std::size_t count) {
  shared_->clients_changed(this, count);
}

std::string TeamApp::tray_status() const {
  // Needed because the host callbacks may write both values from another thread.
  std::lock_guard lock(shared_->mutex);
  return tray_status_line(shared_->status, shared_->clients);
}

// --- Host control ------------------------------------------------------------

void TeamApp::start_host() {
  host_thread_->start();
  sync_buttons();
}

void TeamApp::stop_host() {
  host_thread_->stop(true);
  // Queued behind whatever the host has posted up to this point, so it replaces those texts on the
  // label.
  set_status("Stopped");
  sync_buttons();
}

void TeamApp::restart_host() {
  stop_host();
  // The pause returns control to the event loop between stop and start, so the window can handle
  // "Stopped" before the host reports again.
  post([this] { start_host(); }, 200);
}

// The two buttons exist on the host page only. On the other page widget() gives null for both, and
// just the tray line is refreshed.
void TeamApp::sync_buttons() {
  const bool running = host_thread_->is_running();
  if (auto* start = widget("start")) start->setEnabled(!running);
  if (auto* stop = widget("stop")) stop->setEnabled(running);
  refresh_tray();
}

void TeamApp::rotate_key() {
  // No is the default button, so pressing Enter leaves the key as it is.
  const auto answer =
      QMessageBox::question(window_, app_name(),
                            QStringLiteral("Rotate the pairing key?\n\nAll saved clients using the "
                                           "old key will need pairing again."),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  try {
    // If this throws, the return below skips set_label, and the page goes on showing the key it
    // had.
    config_.rotate_pairing_key();
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  set_label(key_label_, key_value_, config_.pairing_key());
}

// --- Window ------------------------------------------------------------------

void TeamApp::show_window() {
  // A show request queued before the exit may still arrive after it.
  if (exiting_ || !window_) return;
  // show() alone would leave a minimized window minimized.
  if (window_->isMinimized())
    window_->showNormal();
  else
    window_->show();
  window_->raise();
  window_->activateWindow();
  // Activation is asked for again 50 ms later, as a window system may ignore a request made before
  // the window is mapped. The QPointer turns null if the window is deleted in the meantime.
  QPointer<MainWindow> window = window_;
  QTimer::singleShot(50, poster_, [window] {
    if (window) window->activateWindow();
  });
}

void TeamApp::hide_window() {
  if (window_) window_->hide();
}

void TeamApp::exit_app() {
  if (exiting_) return;
  // Set before anything is taken down, so that a second Exit, a look-up's answer or the refresh
  // timer turns back at its first test.
  exiting_ = true;
  host_thread_->stop(true);
  if (tray_icon_) tray_icon_->hide();
  if (instance_) instance_->close();
  // Viewer windows are owned by the main window and go with it.
  if (window_) {
    // window_ is cleared before the delete, so code that runs during the destruction finds null
    // instead of a window half gone.
    MainWindow* window = window_;
    window_ = nullptr;
    delete window;
  }
  // Comes last because the callback set by run_team_gui ends the event loop.
  if (on_exit_) on_exit_();
}

// Posts itself again after each run, which makes a repeating timer that ends by itself once
// exiting_ is set or the poster is gone.
void TeamApp::auto_refresh_devices() {
  if (exiting_) return;
  refresh_devices();
  post([this] { auto_refresh_devices(); }, REFRESH_MS);
}

// Keeps to one look-up at a time. Requests made while one runs are merged into a flag: three calls
// in that time lead to one further look-up, which discovery_arrived starts. The flags have no
// lock, so this belongs on the window thread.
void TeamApp::refresh_devices() {
  if (exiting_) return;
  if (discovery_running_) {
    discovery_again_ = true;
    return;
  }
  discovery_running_ = true;
  // The previous look-up has posted its answer, so it is at most returning.
  if (discovery_thread_.joinable()) discovery_thread_.join();
  // Assigning to a std::thread that is still joinable ends the program, so the join above must
  // come first even though the old look-up is done.
  discovery_thread_ = std::thread([this, shared = shared_] {
    auto [own, found] = peers::tailscale_devices();
    // The error text travels with the devices, so the page shows the warning that belongs to the
    // list beside it.
    Discovery answer{std::move(own), std::move(found), peers::DISCOVERY_ERROR.get()};
    shared->post([this, answer] { discovery_arrived(answer); }, 0);
  });
}

void TeamApp::discovery_arrived(Discovery answer) {
  // Cleared before the call at the end of this method; otherwise refresh_devices would take the
  // look-up as still running and only set discovery_again_.
  discovery_running_ = false;
  if (exiting_) return;
  // Compared before the new answer replaces the old one. The host page shows nothing of the other
  // devices, so it is rebuilt only when this computer's own record differs.
  const bool own_changed = !discovery_ || discovery_->own != answer.own;
  discovery_ = std::move(answer);
  ++discoveries_;
  if (current_page_ == "devices")
    render_devices();
  else if (current_page_ == "host" && own_changed)
    render_host();
  if (discovery_again_) {
    // Reset before the call, so that requests arriving during the next look-up are noted afresh.
    discovery_again_ = false;
    refresh_devices();
  }
}

// Until the first answer arrives this fills in the fallback record of this computer with no
// devices and no reason, so render_devices shows no warning yet. The reference gives new content
// after the next discovery_arrived.
const TeamApp::Discovery& TeamApp::discovery() {
  if (!discovery_) discovery_ = Discovery{peers::fallback_own_record(), {}, {}};
  return *discovery_;
}

// --- Tray --------------------------------------------------------------------

void TeamApp::build_tray() {
  tray_icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(tray_image())));
  tray_icon_->setObjectName(QStringLiteral("TarvokQuestRemoteHost"));
  tray_icon_->setToolTip(app_name());
  tray_menu_ = new QMenu;
  auto* open = tray_menu_->addAction(QStringLiteral("Open Tarvok Remote"));
  // poster_ is the context object here and in the connections below: the handlers run on its
  // thread and are disconnected when it is deleted.
  QObject::connect(open, &QAction::triggered, poster_, [this] { show_window(); });
  // The default item: shown first and in bold, and what activating the icon runs.
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);
  tray_status_action_ = tray_menu_->addAction(qs(tray_status()));
  // Disabled because the entry only shows the status text and has nothing to run.
  tray_status_action_->setEnabled(false);
  tray_menu_->addSeparator();
  QObject::connect(tray_menu_->addAction(QStringLiteral("Start host")), &QAction::triggered,
                   poster_, [this] { start_host(); });
  QObject::connect(tray_menu_->addAction(QStringLiteral("Stop host")), &QAction::triggered, poster_,
                   [this] { stop_host(); });
  QObject::connect(tray_menu_->addAction(QStringLiteral("Restart host")), &QAction::triggered,
                   poster_, [this] { restart_host(); });
  tray_menu_->addSeparator();
  // Queued: the menu finishes closing before the window and the tray go.
  QObject::connect(tray_menu_->addAction(QStringLiteral("Exit")), &QAction::triggered, poster_,
                   [this] { post([this] { exit_app(); }); });
  // Brings the status line up to date as the menu opens, even if a posted update is still waiting
  // in the queue.
  QObject::connect(tray_menu_, &QMenu::aboutToShow, poster_, [this] { refresh_tray(); });
  tray_icon_->setContextMenu(tray_menu_);
  QObject::connect(
      tray_icon_, &QSystemTrayIcon::activated, poster_,
      [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the context click that opens the menu, are left alone. If a
        // double click reports both reasons, the second call merely raises the window again.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
          show_window();
      });
  tray_icon_->show();
}

void TeamApp::refresh_tray() {
  // Null on a system without a tray, where build_tray did not run.
  if (tray_status_action_) tray_status_action_->setText(qs(tray_status()));
}

// --- Pages -------------------------------------------------------------------

void TeamApp::clear_content(const std::string& page) {
  // Set before the new page is built, as discovery_arrived uses it to choose which page to
  // rebuild.
  current_page_ = page;
  // Direct children suffice, since a header or scroll area takes its contents along.
  // content_layout_ is not a widget, so it stays and receives the next page.
  for (auto* child : content_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    discard(child);
  widgets_.clear();
  // Discarded widgets exist until the event loop deletes them, so these pointers are reset by
  // hand; otherwise set_label and draw would still write to the page on its way out.
  status_label_ = nullptr;
  clients_label_ = nullptr;
  key_label_ = nullptr;
  list_card_ = nullptr;
  search_field_ = nullptr;
  for (auto& [name, entry] : nav_buttons_) {
    if (!entry) continue;
    const bool active = name == page;
    entry->setProperty("active", active);
    // The active entry uses one colour for both its normal and its hover state, so it does not
    // react to the pointer.
    entry->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none; text-align: left;"
                       " padding: 13px 24px; }"
                       " QPushButton:hover { background: %3; }")
            .arg(QLatin1String(colors::white),
                 QLatin1String(active ? colors::active : colors::side),
                 QLatin1String(active ? colors::active : colors::nav_hover)));
  }
}

// Appends to the same vertical layout as page_body, so it has to be called first to end up on top.
// The caller adds its buttons through the layout of `right_area`. Of the height of 88, the margins
// of 22 above and below leave 44 pixels for them.
QWidget* TeamApp::page_header(const QString& title, QWidget** right_area) {
  auto* header = new QWidget(content_);
  header->setObjectName(QStringLiteral("page_header"));
  header->setAttribute(Qt::WA_StyledBackground);
  header->setStyleSheet(QStringLiteral("#page_header { background: %1; }").arg(colors::white));
  header->setFixedHeight(88);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(30, 22, 30, 22);
  auto* label = make_label(title, header, FontRole::semibold, 23, colors::ink);
  label->setObjectName(QStringLiteral("page_title"));
  row->addWidget(label);
  row->addStretch(1);
  auto* right = new QWidget(header);
  auto* right_row = new QHBoxLayout(right);
  right_row->setContentsMargins(0, 0, 0, 0);
  right_row->setSpacing(4);
  row->addWidget(right);
  *right_area = right;
  content_layout_->addWidget(header);
  return header;
}

// `layout` is where the caller adds its content; it belongs to the body inside the scroll area,
// not to content_. It takes the remaining height below the header.
QWidget* TeamApp::page_body(QVBoxLayout** layout) {
  auto* scroll = new QScrollArea(content_);
  // Without this the body would keep its own size instead of following the viewport, and the
  // word-wrapped texts would not adapt to the width.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Needs no parent here: setWidget below makes the scroll area its owner.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("page_body"));
  body->setAttribute(Qt::WA_StyledBackground);
  body->setStyleSheet(QStringLiteral("#page_body { background: %1; }").arg(colors::bg));
  *layout = new QVBoxLayout(body);
  (*layout)->setContentsMargins(28, 22, 28, 22);
  (*layout)->setSpacing(0);
  scroll->setWidget(body);
  content_layout_->addWidget(scroll, 1);
  return body;
}

// The frame has no parent yet; adding it to a page's layout gives it one.
QFrame* TeamApp::card() {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("card"));
  // Selected by object name because a QLabel is a QFrame too: a rule for the type would draw the
  // border around the labels inside the card.
  frame->setStyleSheet(QStringLiteral("#card { background: %1; border: 1px solid %2; }")
                           .arg(QLatin1String(colors::white), QLatin1String(colors::line)));
  return frame;
}

QFrame* TeamApp::grid_card(QGridLayout** grid) {
  auto* frame = card();
  *grid = new QGridLayout(frame);
  (*grid)->setContentsMargins(22, 18, 22, 18);
  (*grid)->setColumnStretch(0, 1);  // the first column takes the spare width
  (*grid)->setVerticalSpacing(0);
  return frame;
}

// Builds the page from the kept values and stores the labels that change later, so that set_label
// can update them without a rebuild.
void TeamApp::render_host() {
  clear_content("host");
  QWidget* right = nullptr;
  page_header(QStringLiteral("This computer"), &right);
  right->layout()->addWidget(
      button(right, QStringLiteral("Hide to tray"), [this] { hide_window(); }));
  QVBoxLayout* body = nullptr;
  page_body(&body);

  QGridLayout* grid = nullptr;
  auto* status = grid_card(&grid);
  grid->addWidget(caption(QStringLiteral("HOST STATUS"), status), 0, 0);
  status_label_ = make_label(qs(status_value_), status, FontRole::semibold, 13, colors::green);
  status_label_->setObjectName(QStringLiteral("host_status"));
  status_label_->setContentsMargins(0, 4, 0, 0);
  status_label_->setWordWrap(true);
  grid->addWidget(status_label_, 1, 0);
  clients_label_ = make_label(qs(clients_value_), status, FontRole::plain, 10, colors::muted);
  clients_label_->setObjectName(QStringLiteral("host_clients"));
  grid->addWidget(clients_label_, 1, 1, Qt::AlignRight);
  auto* buttons = new QWidget(status);
  auto* buttons_row = new QHBoxLayout(buttons);
  buttons_row->setContentsMargins(0, 15, 0, 0);
  buttons_row->setSpacing(8);
  // Start and Stop are registered by name because sync_buttons enables one or the other; the
  // remaining buttons do not change with the host's state.
  widgets_["start"] = button(
      buttons, QStringLiteral("Start host"), [this] { start_host(); }, true);
  widgets_["stop"] = button(buttons, QStringLiteral("Stop"), [this] { stop_host(); });
  buttons_row->addWidget(widgets_["start"]);
  buttons_row->addWidget(widgets_["stop"]);
  buttons_row->addWidget(button(buttons, QStringLiteral("Restart"), [this] { restart_host(); }));
  buttons_row->addWidget(button(buttons, QStringLiteral("Send file to connected"),
                                [this] { send_to_connected_clients(); }));
  buttons_row->addStretch(1);
  // Spans both columns, since the row above has the client count in its second one.
  grid->addWidget(buttons, 2, 0, 1, 2);
  auto* access = new QWidget(status);
  auto* access_row = new QHBoxLayout(access);
  access_row->setContentsMargins(0, 14, 0, 0);
  access_row->setSpacing(8);
  access_row->addWidget(caption(
      QStringLiteral("CONNECTED DEVICE ACCESS  -  approval is required on the device"), access, 8));
  access_row->addWidget(button(access, QStringLiteral("Camera snapshot"),
                               [this] { request_device_action("camera_snapshot"); }));
  access_row->addWidget(button(access, QStringLiteral("Microphone 5s"),
                               [this] { request_device_action("microphone_clip"); }));
  access_row->addStretch(1);
  grid->addWidget(access, 3, 0, 1, 2);
  body->addWidget(status);

  const auto& own = discovery().own;
  const std::string address = own.host.empty() ? "Tailscale not connected" : own.host;
  const std::string port = std::to_string(config_.port);
  QGridLayout* id_grid = nullptr;
  auto* identity = grid_card(&id_grid);
  id_grid->addWidget(caption(QStringLiteral("PRIVATE ADDRESS"), identity), 0, 0);
  auto* address_label = new QLabel(qs(address + ":" + port), identity);
  address_label->setObjectName(QStringLiteral("host_address"));
  address_label->setFont(ui_font(FontRole::mono, 12, true));
  address_label->setStyleSheet(label_style(colors::active));
  // Lets the address be marked with the mouse and copied.
  address_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  id_grid->addWidget(address_label, 1, 0, 1, 2);
  if (!own.ip.empty()) {
    auto* ip = new QLabel(qs(own.ip + ":" + port), identity);
    ip->setObjectName(QStringLiteral("host_ip"));
    ip->setFont(ui_font(FontRole::mono, 10));
    ip->setStyleSheet(label_style(colors::muted));
    ip->setContentsMargins(0, 0, 0, 14);
    ip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    id_grid->addWidget(ip, 2, 0, 1, 2);
  }
  auto* key_caption = caption(QStringLiteral("PAIRING KEY"), identity);
  // The IP label above brings 14 pixels of space below itself. Without that label the caption adds
  // the 14 pixels on top, so the gap is the same either way.
  key_caption->setContentsMargins(0, own.ip.empty() ? 14 : 0, 0, 0);
  id_grid->addWidget(key_caption, 3, 0);
  // Kept as a member so that rotate_key can put the new key on the page in place.
  key_label_ = new QLabel(qs(key_value_), identity);
  key_label_->setObjectName(QStringLiteral("pairing_key"));
  key_label_->setFont(ui_font(FontRole::mono, 14, true));
  key_label_->setStyleSheet(label_style(colors::teal));
  key_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  id_grid->addWidget(key_label_, 4, 0);
  auto* rotate = button(identity, QStringLiteral("Rotate key"), [this] { rotate_key(); });
  id_grid->addWidget(rotate, 4, 1, Qt::AlignLeft);
  id_grid->setHorizontalSpacing(18);
  auto* hint =
      make_label(QStringLiteral("Enter this once on another Tarvok Remote app or on Quest. "
                                "Saved remote keys are DPAPI-encrypted."),
                 identity, FontRole::plain, 9, colors::muted);
  hint->setWordWrap(true);
  id_grid->addWidget(hint, 5, 0, 1, 2);
  body->addSpacing(16);
  body->addWidget(identity);
  body->addStretch(1);
  // Comes after both buttons are in widgets_. They are created enabled, so without this call Start
  // would be offered while the host is running.
  sync_buttons();
}

void TeamApp::render_devices() {
  // Asked before clear_content, which resets search_field_. A look-up's answer can rebuild the
  // page while someone is typing; the text then comes back from search_state_ and the focus is
  // restored at the end.
  const bool had_focus = search_field_ && search_field_->hasFocus();
  clear_content("devices");
  QWidget* right = nullptr;
  page_header(QStringLiteral("Devices"), &right);
  auto* search = new QLineEdit(right);
  search->setObjectName(QStringLiteral("search"));
  search->setFont(ui_font(FontRole::plain, 10));
  search->setPlaceholderText(QStringLiteral("Search"));
  search->setMinimumWidth(220);
  search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid "
                                       "%3; padding: 3px 6px; }")
                            .arg(QLatin1String(colors::white), QLatin1String(colors::ink),
                                 QLatin1String(colors::line)));
  // Done before textChanged is connected further down, so restoring the text does not start a draw
  // in the middle of the build.
  search->setText(search_state_);
  search_field_ = search;
  right->layout()->addWidget(search);
  right->layout()->addWidget(button(
      right, QStringLiteral("+ Add device"), [this] { add_manual_device(); }, true));
  QVBoxLayout* body = nullptr;
  page_body(&body);
  auto* mine = caption(QStringLiteral("MY COMPUTERS"), nullptr);
  mine->setContentsMargins(0, 0, 0, 7);
  body->addWidget(mine);
  list_card_ = card();
  list_card_->setObjectName(QStringLiteral("card"));
  auto* list = new QVBoxLayout(list_card_);
  list->setContentsMargins(1, 1, 1, 1);
  list->setSpacing(0);
  body->addWidget(list_card_);

  const auto& known = discovery();
  // Gathered once for each build of the page; draw filters this list at every keystroke without
  // gathering it again.
  entries_ = gather_device_entries(known.own, config_.port, known.found, store_.all());
  const std::string& reason = known.reason;
  // Empty when the look-up gave no error text, and also before the first answer.
  if (!reason.empty()) {
    auto* warning = new QLabel(qs(discovery_warning(reason)));
    warning->setObjectName(QStringLiteral("discovery_warning"));
    warning->setFont(ui_font(FontRole::plain, 9));
    warning->setWordWrap(true);
    warning->setStyleSheet(
        QStringLiteral("QLabel { color: #6b5300; background: #fdf3d6;"
                       " border: 1px solid #e0c980; padding: 10px 14px; }"));
    body->addSpacing(12);
    body->addWidget(warning);
  }
  QObject::connect(search, &QLineEdit::textChanged, search,
                   [this](const QString& text) { search_changed(text); });
  // Needs list_card_ and entries_, which are both set above.
  draw();
  auto* hint = make_label(
      QStringLiteral(
          "Windows computers are discovered automatically through your private Tailscale "
          "network. Open several computers at once, then move each independent window "
          "to the monitor you want."),
      nullptr, FontRole::plain, 9, colors::muted);
  hint->setWordWrap(true);
  hint->setContentsMargins(0, 12, 0, 12);
  body->addWidget(hint);
  body->addStretch(1);
  if (had_focus) {
    search->setFocus();
    // With false nothing is selected, so the next key adds to the text and does not replace it.
    search->end(false);
  }
}

// Redraws the list alone: a full render_devices would replace the very field being typed in. The
// text is kept for the next rebuild.
void TeamApp::search_changed(const QString& text) {
  search_state_ = text;
  draw();
}

// Returns a row without a parent, which draw then supplies. `first` leaves out the line along the
// top, so that lines appear only between rows.
QWidget* TeamApp::build_row(const DeviceEntry& entry, bool first) {
  // Asked anew for each drawing, as it decides both the detail text and the action of the button.
  const bool saved = store_.get(entry.id).has_value();
  auto* row = new QFrame;
  row->setObjectName(QStringLiteral("device_row"));
  row->setFixedHeight(76);
  row->setStyleSheet(
      QStringLiteral("#device_row { background: %1; border: none; %2 }")
          .arg(QLatin1String(colors::white),
               first ? QString() : QStringLiteral("border-top: 1px solid %1;").arg(colors::line)));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(18, 13, 16, 13);
  layout->setSpacing(0);
  auto* badge = make_label(QStringLiteral("PC"), row, FontRole::semibold, 9, colors::white,
                           entry.online ? colors::teal : "#8996a8");
  badge->setObjectName(QStringLiteral("row_badge"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(40, 40);
  layout->addWidget(badge, 0, Qt::AlignVCenter);
  layout->addSpacing(13);

  auto* text = new QWidget(row);
  auto* lines = new QVBoxLayout(text);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(3);
  auto* title_line = new QHBoxLayout;
  title_line->setSpacing(8);
  auto* name = make_label(qs(entry.name), text, FontRole::semibold, 11, colors::ink);
  name->setObjectName(QStringLiteral("row_name"));
  title_line->addWidget(name);
  if (entry.self) {
    auto* tag = make_label(QStringLiteral("  This device  "), text, FontRole::semibold, 8,
                           colors::active, "#e8f0fb");
    tag->setObjectName(QStringLiteral("row_tag"));
    title_line->addWidget(tag);
  }
  title_line->addStretch(1);
  lines->addLayout(title_line);
  auto* detail =
      make_label(qs(device_detail(entry, saved)), text, FontRole::plain, 9, colors::muted);
  detail->setObjectName(QStringLiteral("row_detail"));
  lines->addWidget(detail);
  layout->addWidget(text, 1);

  auto* pill = make_label(entry.online ? QStringLiteral("Online") : QStringLiteral("Offline"), row,
                          FontRole::semibold, 9, entry.online ? colors::green : colors::muted,
                          entry.online ? "#eaf8ef" : "#edf1f5", 10, 4);
  pill->setObjectName(QStringLiteral("row_pill"));
  layout->addSpacing(12);
  layout->addWidget(pill, 0, Qt::AlignVCenter);
  layout->addSpacing(2);

  const DeviceAction action = choose_device_action(entry, saved);
  std::function<void()> command;
  // The commands capture copies because `entry` refers into entries_, which render_devices
  // refills, and a command such as auto_connect itself leads to that call.
  switch (action) {
    case DeviceAction::open_host:
      command = [this] { render_host(); };
      break;
    case DeviceAction::auto_connect:
      command = [this, entry] { auto_connect(entry); };
      break;
    case DeviceAction::connect_saved:
      // Keeps only the id and reads the profile at the click, so a profile changed since the
      // drawing is used as it is now. If the device is no longer stored, the click does nothing.
      command = [this, id = entry.id] {
        if (const auto profile = store_.get(id)) open_viewer(window_, store_, *profile);
      };
      break;
    case DeviceAction::pair_and_connect:
      command = [this, entry] { pair_and_connect(entry); };
      break;
  }
  // The last argument gives the look: connecting or pairing gets the primary button, and just the
  // way to the host page gets the secondary one.
  auto* choice =
      button(row, qs(action_label(action)), std::move(command), action != DeviceAction::open_host);
  choice->setObjectName(QStringLiteral("row_button"));
  layout->addWidget(choice, 0, Qt::AlignVCenter);
  return row;
}

void TeamApp::draw() {
  // Null while the host page is on show, since clear_content resets it.
  if (!list_card_) return;
  // The cast holds because render_devices gives this card a QVBoxLayout.
  auto* list = static_cast<QVBoxLayout*>(list_card_->layout());
  // Losing its parent takes a widget out of the layout; the loop after this one deletes whatever
  // items are left.
  for (auto* child : list_card_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    discard(child);
  while (auto* item = list->takeAt(0)) delete item;

  // Serves twice: the first row that matches gets no line above it, and if the flag is still true
  // after the loop nothing matched, which brings up the "No matching computer" text below.
  bool first = true;
  for (const auto& entry : entries_) {
    if (!entry_matches(entry, search_state_.toStdString())) continue;
    auto* row = build_row(entry, first);
    row->setParent(list_card_);
    list->addWidget(row);
    first = false;
  }
  // Read again at each drawing and not filtered by the search. The section therefore changes with
  // a keystroke or a rebuild of the page, not at the moment a device connects.
  const auto sessions = app::active_sessions(config_.root);
  if (!sessions.empty()) {
    auto* separator = new QFrame(list_card_);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QStringLiteral("background: %1;").arg(colors::line));
    list->addWidget(separator);
    auto* heading = caption(QStringLiteral("  CONNECTED TO THIS COMPUTER NOW"), list_card_, 8);
    heading->setContentsMargins(18, 12, 0, 2);
    list->addWidget(heading);
    for (const auto& session : sessions) {
      auto* line = new QWidget(list_card_);
      line->setObjectName(QStringLiteral("connected_client"));
      auto* line_row = new QHBoxLayout(line);
      line_row->setContentsMargins(18, 0, 0, 8);
      line_row->setSpacing(8);
      line_row->addWidget(
          make_label(QStringLiteral("\u25CF"), line, FontRole::plain, 10, colors::green));
      auto* text = make_label(qs(connected_line(session)), line, FontRole::plain, 9, colors::ink);
      text->setObjectName(QStringLiteral("connected_text"));
      line_row->addWidget(text);
      line_row->addStretch(1);
      list->addWidget(line);
    }
  }
  if (first) {
    auto* none = make_label(QStringLiteral("No matching computer"), list_card_, FontRole::plain, 10,
                            colors::muted);
    none->setObjectName(QStringLiteral("no_match"));
    none->setAlignment(Qt::AlignCenter);
    none->setContentsMargins(0, 24, 0, 24);
    list->addWidget(none);
  }
}

// --- Pairing and saved devices -----------------------------------------------

void TeamApp::open_saved(const peers::DeviceProfile& profile) {
  // The viewer opens first; the redraw afterwards lets the device's row reflect the profile just
  // stored.
  open_viewer(window_, store_, profile);
  render_devices();
}

void TeamApp::pair_and_connect(const DeviceEntry& entry) {
  bool ok = false;
  const QString key =
      QInputDialog::getText(window_, QStringLiteral("Pair computer"),
                            qs(pairing_prompt(entry.name)), QLineEdit::Password, QString(), &ok);
  // A cancelled dialog and an empty key end alike: nothing is stored and no viewer opens.
  if (!ok || key.isEmpty()) return;
  peers::DeviceProfile profile;
  try {
    profile = store_.upsert(entry.id, entry.name, entry.host, entry.port, key.toStdString());
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  open_saved(profile);
}

// Follows pair_and_connect but asks for no key: upsert_auto gets the device's stable_id instead.
void TeamApp::auto_connect(const DeviceEntry& entry) {
  peers::DeviceProfile profile;
  try {
    profile = store_.upsert_auto(entry.id, entry.name, entry.host, entry.port, entry.stable_id);
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
    return;
  }
  open_saved(profile);
}

void TeamApp::add_manual_device() {
  // Lives on the stack, so it takes its labels and fields with it on return; the pointers in
  // `edits` are valid only until then.
  QDialog dialog(window_);
  dialog.setObjectName(QStringLiteral("add_computer"));
  dialog.setWindowTitle(QStringLiteral("Add computer"));
  dialog.setFixedSize(460, 365);
  dialog.setModal(true);
  dialog.setStyleSheet(QStringLiteral("#add_computer { background: %1; }").arg(colors::white));
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(26, 22, 26, 16);
  layout->setSpacing(0);
  auto* heading = make_label(QStringLiteral("Add private computer"), &dialog, FontRole::semibold,
                             17, colors::ink);
  heading->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(heading);
  // One line for each field. `name` is both the object name of the field and its key in `edits`,
  // which the save handler uses, so the two places must agree.
  const struct {
    const char* caption;
    const char* name;
    const char* initial;
    bool secret;
  } fields[] = {{"Computer name", "name", "", false},
                {"MagicDNS or Tailscale IP", "host", "", false},
                {"Port", "port", "45830", false},
                {"Pairing key", "key", "", true}};
  std::map<std::string, QLineEdit*> edits;
  for (const auto& field : fields) {
    auto* label =
        make_label(QString::fromUtf8(field.caption), &dialog, FontRole::plain, 9, colors::muted);
    label->setContentsMargins(0, 7, 0, 2);
    layout->addWidget(label);
    auto* edit = new QLineEdit(QString::fromUtf8(field.initial), &dialog);
    edit->setObjectName(QString::fromUtf8(field.name));
    edit->setFont(ui_font(FontRole::plain, 10));
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid %1; padding: 3px 4px; }").arg(colors::line));
    if (field.secret) edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit);
    edits[field.name] = edit;
  }
  layout->addStretch(1);
  // Stays empty until the store has accepted the device.
  std::optional<peers::DeviceProfile> saved;
  // Capturing by reference works because exec() below does not return before the dialog is closed,
  // so the locals outlive the last click.
  auto* save = button(
      &dialog, QStringLiteral("Save & connect"),
      [&] {
        // A failure in reading the fields or in storing them is shown over the dialog, which stays
        // open with what was typed, ready for another try.
        try {
          const auto device = read_manual_device(
              edits["name"]->text().toStdString(), edits["host"]->text().toStdString(),
              edits["port"]->text().toStdString(), edits["key"]->text().toStdString());
          saved = store_.upsert(device.id, device.name, device.host, device.port, device.key);
        } catch (const std::exception& failure) {
          error_box(&dialog, failure.what());
          return;
        }
        dialog.accept();
      },
      true);
  save->setObjectName(QStringLiteral("save"));
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(0, 16, 0, 0);
  bottom->addStretch(1);
  bottom->addWidget(save);
  layout->addLayout(bottom);
  // Closing the dialog in another way ends here, before any redraw or viewer.
  if (dialog.exec() != QDialog::Accepted || !saved) return;
  render_devices();
  open_viewer(window_, store_, *saved);
}

// --- Device actions ----------------------------------------------------------

void TeamApp::send_to_connected_clients() {
  std::size_t clients = 0;
  {
    // The lock is held just for this copy. A box or file dialog opened under it would make a host
    // thread that reports a change wait for the user.
    std::lock_guard lock(shared_->mutex);
    clients = shared_->clients;
  }
  if (clients < 1) {
    info_box(window_, "No remote device is currently connected to this computer.");
    return;
  }
  const QString chosen = QFileDialog::getOpenFileName(
      window_, QStringLiteral("Send a file to connected Tarvok Remote devices"));
  if (chosen.isEmpty()) return;
  auto shared = shared_;
  // Failures come by two routes: what the call itself throws is caught at the end of this method,
  // and what goes wrong later reaches the callback as `failure`.
  try {
    host_thread_->send_file_to_clients(
        app::path_from_utf8(chosen.toStdString()),
        [this, shared](std::size_t count, std::exception_ptr failure) {
          std::string message;
          if (failure) {
            // Rethrowing is the way to get at the text inside an exception_ptr. The text is taken
            // here, so the posted work carries a plain string.
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              message = e.what();
            }
          }
          // Message boxes belong to the window thread, so the callback only posts them. An empty
          // `message` is what marks success there.
          shared->post(
              [this, count, message] {
                if (!message.empty())
                  error_box(window_, message);
                else
                  info_box(window_, "File sent securely to " + std::to_string(count) +
                                        " connected device(s).");
              },
              0);
        });
  } catch (const std::exception& failure) {
    error_box(window_, failure.what());
  }
}

void TeamApp::request_device_action(const std::string& action) {
  auto shared = shared_;
  app::HostConfig* config = &config_;
  // The request gets a thread of its own, so the window keeps responding until the outcome is
  // posted back. The thread itself works with `shared` and `config`; `this` is used inside the
  // posted work.
  std::thread([this, shared, config, action] {
    platform::set_current_thread_name("TQRDeviceRequest");
    // The way to send a request is passed in as a function, so the configuration is bound here and
    // run_device_request is given the action alone.
    const auto outcome = run_device_request(
        [config](const nlohmann::ordered_json& request) {
          return host::local_control_request(*config, request);
        },
        action);
    shared->post(
        [this, outcome] {
          switch (outcome.kind) {
            case DeviceRequestOutcome::Kind::received:
              // A failure to open the file is only logged; the box with the outcome's text appears
              // either way.
              if (!platform::open_with_associated_app(outcome.path))
                spdlog::warn("Could not open {}", app::path_to_utf8(outcome.path));
              info_box(window_, outcome.text);
              break;
            case DeviceRequestOutcome::Kind::warning:
              warning_box(window_, outcome.text);
              break;
            case DeviceRequestOutcome::Kind::waiting:
              info_box(window_, outcome.text);
              break;
            case DeviceRequestOutcome::Kind::error:
              error_box(window_, outcome.text);
              break;
          }
        },
        0);
  }).detach();
}

// --- Start -------------------------------------------------------------------

int run_team_gui(app::HostConfig& config, bool show_on_start, app::SingleInstance* instance) {
  // Tested before the QApplication is made, because Qt ends the process when it cannot connect to
  // a display, and the hint about --headless would not be printed.
  if (!has_display()) {
    spdlog::error("No display for the desktop application");
    std::fprintf(stderr,
                 "No display for the desktop application (DISPLAY is not set); start with "
                 "--headless to run the host alone\n");
    return 1;
  }
  // Declared before `application` and so destroyed after it: widgets have to be gone before the
  // QApplication is.
  const auto qt = start_qt_application();
  TeamApp application(config, show_on_start, instance);
  // exit_app calls this as its last step, which makes exec() below return. Closing windows does
  // not, as start_qt_application has turned that off.
  application.set_on_exit([] { QCoreApplication::quit(); });
  QApplication::exec();
  // Comes after the event loop has ended but before the return destroys `application` and then
  // `qt`.
  wait_for_closed_viewers(std::chrono::seconds(5));
  return 0;
}

}  // namespace tqr::ui
