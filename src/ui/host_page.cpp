/*
 * Lays out the page as two cards in its constructor and afterwards changes only the few labels,
 * the progress row and the button states that the class keeps pointers to. Clicks leave the page
 * through the callbacks in actions_; news comes back through the setters, so a click by itself
 * alters nothing on show here. The buttons are also filed by name in buttons_, which the
 * constructor must fill before set_state or set_sending runs, since both look their buttons up
 * there. Everything else, such as the address and the fingerprint, keeps the text it had in the
 * view.
 */
#include "ui/host_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/main_window.h"
#include "ui/widgets.h"

namespace tqr::ui {

// Fills start, stop and restart in that order: stopped gives {true, false, true}, running gives
// {false, true, true}, and stopping gives three times false, so no further host command can be
// clicked until the stop has ended.
HostButtons host_buttons(HostState state) {
  return {state == HostState::stopped, state == HostState::running, state != HostState::stopping};
}

// The view is only read while building, but the actions are moved into the member first, because
// the button handlers below reach them through the page at the time of the click.
HostPage::HostPage(const HostPageView& view, Actions actions) : actions_(std::move(actions)) {
  setObjectName(QStringLiteral("host_page"));
  QWidget* right = nullptr;
  QVBoxLayout* body = build_page_frame(this, QStringLiteral("This computer"), &right);
  if (view.tray)
    right->layout()->addWidget(
        button(right, QStringLiteral("Hide to tray"), [this] { actions_.hide(); }));

  QGridLayout* grid = nullptr;
  auto* status_card = grid_card(&grid);
  grid->addWidget(caption(QStringLiteral("HOST STATUS"), status_card), 0, 0);
  status_ = make_label(qs(view.status), status_card, FontRole::semibold, 13, colors::green);
  status_->setObjectName(QStringLiteral("host_status"));
  status_->setContentsMargins(0, 4, 0, 0);
  status_->setWordWrap(true);
  // QLabel guesses the format by default; plain text makes a status that contains markup
  // characters, for instance from an error message, appear literally.
  status_->setTextFormat(Qt::PlainText);
  grid->addWidget(status_, 1, 0);
  clients_ = make_label(qs(view.clients), status_card, FontRole::plain, 10, colors::muted);
  clients_->setObjectName(QStringLiteral("host_clients"));
  grid->addWidget(clients_, 1, 1, Qt::AlignRight);
  auto* buttons = new QWidget(status_card);
  auto* buttons_row = new QHBoxLayout(buttons);
  buttons_row->setContentsMargins(0, 15, 0, 0);
  buttons_row->setSpacing(8);
  // The rows point at the std::function members of actions_ and do not copy them. Those members
  // live as long as the page, while this table is gone when the constructor returns.
  const struct {
    const char* name;
    const char* text;
    std::function<void()>* action;
    bool primary;
  } host_row[] = {{"start", "Start host", &actions_.start, true},
                  {"stop", "Stop", &actions_.stop, false},
                  {"restart", "Restart", &actions_.restart, false},
                  {"send", "Send file to connected", &actions_.send_file, false}};
  for (const auto& b : host_row) {
    // The handler copies the pointer out of the row rather than capturing b, which would dangle
    // after the loop. An action left empty would throw std::bad_function_call on the click.
    auto* made = button(
        buttons, QString::fromUtf8(b.text), [action = b.action] { (*action)(); }, b.primary);
    made->setObjectName(QString::fromUtf8(b.name));
    // The key has to match the names used in set_state and set_sending: operator[] there would
    // insert a null pointer for an unknown name, and the call through it would crash.
    buttons_[b.name] = made;
    buttons_row->addWidget(made);
  }
  buttons_row->addStretch(1);
  grid->addWidget(buttons, 2, 0, 1, 2);

  // Shown while a file goes out: busy until the first chunk is out, then how
  // far the send to all connected devices has come.
  sending_ = new QWidget(status_card);
  sending_->setObjectName(QStringLiteral("sending"));
  auto* sending_row = new QHBoxLayout(sending_);
  sending_row->setContentsMargins(0, 10, 0, 0);
  sending_row->setSpacing(10);
  sending_text_ = make_label(QString(), sending_, FontRole::plain, 9, colors::ink);
  sending_text_->setObjectName(QStringLiteral("sending_text"));
  sending_row->addWidget(sending_text_);
  sending_bar_ = new QProgressBar(sending_);
  sending_bar_->setObjectName(QStringLiteral("sending_bar"));
  sending_bar_->setTextVisible(false);
  sending_bar_->setFixedSize(160, 8);
  sending_row->addWidget(sending_bar_);
  sending_row->addStretch(1);
  // The row is built once and kept hidden; set_sending shows it when a file name arrives and hides
  // it again when the name is empty.
  sending_->hide();
  grid->addWidget(sending_, 3, 0, 1, 2);

  auto* access = new QWidget(status_card);
  auto* access_row = new QHBoxLayout(access);
  access_row->setContentsMargins(0, 14, 0, 0);
  access_row->setSpacing(8);
  access_row->addWidget(caption(
      QStringLiteral("CONNECTED DEVICE ACCESS  -  approval is required on the device"), access, 8));
  const std::pair<const char*, const char*> requests[] = {{"camera", "Camera snapshot"},
                                                          {"microphone", "Microphone 5s"}};
  for (const auto& [name, text] : requests) {
    // Maps the button's name to the request it sends: "camera" becomes "camera_snapshot" and any
    // other name "microphone_clip", so a third button would need a case of its own. The string is
    // copied into the handler because it ends with this pass of the loop.
    const std::string action =
        std::string(name) == "camera" ? "camera_snapshot" : "microphone_clip";
    auto* made =
        button(access, QString::fromUtf8(text), [this, action] { actions_.request(action); });
    made->setObjectName(QString::fromUtf8(name));
    buttons_[name] = made;
    access_row->addWidget(made);
  }
  access_row->addStretch(1);
  grid->addWidget(access, 4, 0, 1, 2);
  body->addWidget(status_card);

  const auto& own = view.own;
  const std::string address = own.host.empty() ? "Tailscale not connected" : own.host;
  const std::string port = std::to_string(view.port);
  QGridLayout* id_grid = nullptr;
  auto* identity = grid_card(&id_grid);
  id_grid->addWidget(caption(QStringLiteral("PRIVATE ADDRESS"), identity), 0, 0);
  auto* address_label = new QLabel(qs(address + ":" + port), identity);
  address_label->setObjectName(QStringLiteral("host_address"));
  address_label->setFont(ui_font(FontRole::mono, 12, true));
  address_label->setStyleSheet(label_style(colors::active));
  address_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  id_grid->addWidget(address_label, 1, 0, 1, 2);
  // Without an IP, grid row 2 stays empty. The 14 pixel gap above the pairing key then comes from
  // the key caption's top margin instead of this label's bottom margin, so it appears once either
  // way.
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
  key_caption->setContentsMargins(0, own.ip.empty() ? 14 : 0, 0, 0);
  id_grid->addWidget(key_caption, 3, 0);
  key_ = new QLabel(qs(view.key), identity);
  key_->setObjectName(QStringLiteral("pairing_key"));
  key_->setFont(ui_font(FontRole::mono, 14, true));
  key_->setStyleSheet(label_style(colors::teal));
  key_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  id_grid->addWidget(key_, 4, 0);
  // The click only asks for a new key; the label keeps the old one until set_key is called.
  auto* rotate = button(identity, QStringLiteral("Rotate key"), [this] { actions_.rotate_key(); });
  rotate->setObjectName(QStringLiteral("rotate"));
  buttons_["rotate"] = rotate;
  id_grid->addWidget(rotate, 4, 1, Qt::AlignLeft);
  id_grid->setHorizontalSpacing(18);
  auto* hint =
      make_label(QStringLiteral("Enter this once on another Tarvok Remote app or on Quest. "
                                "Saved remote keys are kept encrypted for your user "
                                "account."),
                 identity, FontRole::plain, 9, colors::muted);
  hint->setWordWrap(true);
  id_grid->addWidget(hint, 5, 0, 1, 2);
  // The owner compares this with what a headset shows the first time it
  // connects: the same text proves it reached this computer.
  auto* print_caption = caption(QStringLiteral("CERTIFICATE FINGERPRINT (SHA-256)"), identity);
  print_caption->setContentsMargins(0, 14, 0, 2);
  id_grid->addWidget(print_caption, 6, 0, 1, 2);
  auto* print =
      new QLabel(qs(view.fingerprint.empty() ? "Not available" : view.fingerprint), identity);
  print->setObjectName(QStringLiteral("fingerprint"));
  print->setFont(ui_font(FontRole::mono, 9));
  print->setStyleSheet(label_style(colors::ink));
  print->setWordWrap(true);
  print->setTextInteractionFlags(Qt::TextSelectableByMouse);
  id_grid->addWidget(print, 7, 0, 1, 2);
  body->addSpacing(16);
  body->addWidget(identity);
  body->addStretch(1);
  // Comes last because it needs the start, stop and restart buttons to be in buttons_ already.
  set_state(view.state);
}

void HostPage::set_status(const std::string& text) {
  status_->setText(qs(text));
}

void HostPage::set_clients(const std::string& text) {
  clients_->setText(qs(text));
}

void HostPage::set_key(const std::string& key) {
  key_->setText(qs(key));
}

// Leaves the "send" button alone, whose state follows set_sending.
void HostPage::set_state(HostState state) {
  const HostButtons allowed = host_buttons(state);
  buttons_["start"]->setEnabled(allowed.start);
  buttons_["stop"]->setEnabled(allowed.stop);
  buttons_["restart"]->setEnabled(allowed.restart);
}

// An empty name means no send: the button is enabled again and the row hidden, so the text written
// below is not seen. With "a.zip" and 40 the row reads "Sending a.zip: 40%" and the bar stands at
// 40; with "a.zip" and no percent it reads "Sending a.zip...".
void HostPage::set_sending(const std::string& file_name, std::optional<int> percent) {
  buttons_["send"]->setEnabled(file_name.empty());
  if (percent) {
    sending_text_->setText(qs("Sending " + file_name + ": " + std::to_string(*percent) + "%"));
    sending_bar_->setRange(0, 100);
    sending_bar_->setValue(*percent);
  } else {
    sending_text_->setText(qs("Sending " + file_name + "..."));
    // A range of 0 to 0 is how QProgressBar is told to show a busy indicator; the other branch
    // therefore sets 0 to 100 again before each value.
    sending_bar_->setRange(0, 0);
  }
  sending_->setVisible(!file_name.empty());
}

// Uses find, not operator[], so an unknown name yields null and adds no entry to the map. "rotate"
// can be looked up as well. The button still belongs to the page.
QPushButton* HostPage::button_named(const std::string& name) const {
  const auto found = buttons_.find(name);
  return found == buttons_.end() ? nullptr : found->second;
}

}  // namespace tqr::ui
