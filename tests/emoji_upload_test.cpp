// Custom emoji upload through its dialog, answered through the dialog and file chooser
// seams, against the dev server; and one end-to-end run with a second client.
#include "chat/chat.h"
#include "app/actions.h"
#include "app/app.h"
#include "core/json.h"
#include "dialogs/dialogs.h"
#include "emoji/emoji.h"
#include "net/ws.h"
#include "platform/host.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWebSocket>
#include <functional>
#include <gtest/gtest.h>

namespace {


// Compared letter for letter with the alert's text, so a change of wording in the client has to be
// repeated here.
const char RULE[] =
    "The shortcode must be 2 to 32 characters: lowercase letters, digits or underscore.";


// White surround, a black ring, a red middle.
QImage ringed() {
  // Later pixel checks rely on these rectangles: (2,2) lies in the 8-pixel white border, (10,10)
  // in the ring that starts at 8, and (24,24) in the red square covering 16 to 31. Red 220 is the
  // 0xdc of the expected pixel.
  QImage img(48, 48, QImage::Format_ARGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.fillRect(8, 8, 32, 32, Qt::black);
  p.fillRect(16, 16, 16, 16, QColor(220, 0, 0));
  return img;
}

// Reads the client's own list, so waiting on it proves that the new entry has reached the client
// and not just the server.
QStringList emoji_names() {
  QStringList names;
  for (const QJsonValue &e : A.emojis.toArray()) names << jstr(e, "name");
  return names;
}

QLineEdit *shortcode_field(QWidget *acc) { return acc->findChild<QLineEdit *>("shortcode"); }

// Answers the upload dialog: sets the shortcode (unless null), runs extra, presses button.
void answer_upload(int response, const char *shortcode, std::function<void()> extra = nullptr) {
  // The answer is queued for a dialog that opens later, so shortcode and extra are captured by
  // value. The shortcode is copied as a pointer: its characters must live until the dialog has
  // run, which string literals do.
  dialog_answer_next_with(response, [shortcode, extra](QWidget *acc) {
    ASSERT_TRUE(acc && shortcode_field(acc));
    if (shortcode) shortcode_field(acc)->setText(shortcode);
    if (extra) extra();
  });
}

// Forgets the last dialog's texts by showing an empty one.
void clear_last_dialog() {
  // The answer is queued before the alert is raised, so that the alert finds it waiting.
  dialog_answer_next(DIALOG_FIRST);
  app_info_alert("", "");
}

class EmojiUpload : public ::testing::Test {
 protected:
  DevServer *ds = test_server();
  QTemporaryDir dir;
  void SetUp() override {
    app_install_fonts();
    test_window_signed_out();
  }
  void TearDown() override { test_window_close(); }
  void sign_in(const QString &name) {
    ds_add_user(ds, name, "demo-pass", name);
    net_set_token(ds_token_for(ds, name));
    app_after_login();
    // Both halves are needed: the snapshot shows that the client has loaded its data, the link
    // count that the server sees its live connection.
    ASSERT_TRUE(test_wait([&] { return !A.snapshot.isUndefined() && ds_link_count(ds, ds_user_id(ds, name)) == 1; }));
  }
  // The file is closed when f goes out of scope, so the bytes are on disk before the path is used.
  // Writing an existing name replaces its content, which lets several rows share cat.png.
  QString file(const QString &name, const QByteArray &bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  }
};

// ---------------------------------------------------------------------------------------

TEST(EmojiUploadRules, ProposalsAndShortcodes) {
  // A proposal is repaired where it can be: the last extension goes, capitals become small, spaces
  // and dashes become underscores, other characters are dropped, and the result is cut at 32. Thus
  // my.cat.gif loses .gif and then the inner dot, giving mycat, while a.png leaves one letter, too
  // short, and falls back to emoji.
  const struct {
    const char *file;
    const char *proposed;
  } proposals[] = {
      {"Party Parrot.png", "party_parrot"},
      {"\xC3\xBC" "ber-cat.png", "ber_cat"},  // the two bytes of u-umlaut dropped
      {"a.png", "emoji"},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN.png", "abcdefghijklmnopqrstuvwxyzabcdef"},
      {".png", "emoji"},
      {"my.cat.gif", "mycat"},
      {"Smile-Face 2", "smile_face_2"},
      {"", "emoji"},
  };
  for (const auto &p : proposals)
    EXPECT_EQ(app_emoji_propose(p.file), QByteArray(p.proposed)) << p.file;

  // Typed text is lowercased but otherwise refused rather than repaired, so a dash fails here
  // though a proposal turns it into an underscore. The long entries sit on the limit: 26 letters
  // and 6 digits make 32 and pass, a seventh digit makes 33 and fails.
  const struct {
    const char *typed;
    const char *sent;  // "" when refused
  } rules[] = {
      {"PartyParrot", "partyparrot"}, {"two words", ""}, {"abcdefghijklmnopqrstuvwxyz0123456", ""},
      {"ab", "ab"}, {"a", ""}, {"", ""}, {"ok_1", "ok_1"}, {"n\xC3\xA9" "e", ""}, {"dash-ed", ""},
      {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto &r : rules) EXPECT_EQ(app_emoji_shortcode(r.typed), QByteArray(r.sent)) << r.typed;
}

TEST_F(EmojiUpload, OutcomesOfTheDialog) {
  sign_in("up_outcomes");
  const QByteArray png = test_png(ringed());
  QByteArray noise;
  {
    // Random pixels hardly compress: 700 x 700 x 3 is 1,470,000 bytes of colour, well over the
    // 1,048,576 asserted below. A plain picture of this size would shrink far under it.
    QImage img(700, 700, QImage::Format_RGB32);
    for (int y = 0; y < 700; y++)
      for (int x = 0; x < 700; x++) img.setPixel(x, y, 0xff000000 | QRandomGenerator::global()->generate());
    noise = test_png(img);
    ASSERT_GT(noise.size(), 1024 * 1024);
  }
  // The order of the rows matters: the taken shortcode in the fifth is the one the first row
  // added.
  const struct Row {
    const char *file;
    QByteArray bytes;
    int response;
    const char *typed;    // null: keep the proposal
    const char *added;    // the new list entry, or null
    const char *alert;    // the message shown after the dialog, or null
  } rows[] = {
      {"Party Parrot.png", png, DIALOG_FIRST, nullptr, "party_parrot", nullptr},
      {"wave.png", png, DIALOG_FIRST, "PartyWave", "partywave", nullptr},
      {"cat.png", png, DIALOG_SECOND, "cancelled", nullptr, nullptr},
      {"cat.png", png, DIALOG_FIRST, "two words", nullptr, RULE},
      {"cat.png", png, DIALOG_FIRST, "party_parrot", nullptr, "That shortcode is already taken."},
      {"notes.png", "just some words", DIALOG_FIRST, "notes", nullptr, "That file is not an image."},
      {"big.png", noise, DIALOG_FIRST, "big", nullptr, "Image too large."},
      {"Shout.PNG", png, DIALOG_FIRST, "shout", "shout", nullptr},  // the server reads the bytes
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    // Without this, a message left by the row before could satisfy the wait for this row's alert.
    clear_last_dialog();
    const QStringList before = emoji_names();
    app_open_panel_answer_next(file(r.file, r.bytes));
    answer_upload(r.response, r.typed);
    // A second answer is queued just for rows that expect an alert after the upload dialog.
    if (r.alert) dialog_answer_next(DIALOG_FIRST);
    app_dispatch("onEmojiUpload:", 0);
    if (r.added) {
      ASSERT_TRUE(test_wait([&] { return emoji_names().contains(r.added); }));
      EXPECT_EQ(dialog_last_title(), "New Custom Emoji");  // 201 is no failure: no alert
    }
    if (r.alert) {
      ASSERT_TRUE(test_wait([&] { return dialog_last_text() == r.alert; }));
      EXPECT_EQ(dialog_last_title(), "Custom Emoji");
    }
    if (!r.added) {
      EXPECT_EQ(emoji_names(), before);
    }
  }
  // The upper-case extension is sent as application/octet-stream.
  EXPECT_TRUE(g_up_url.startsWith("data:application/octet-stream;base64,"));

  // A file that cannot be read: a message and no dialog.
  clear_last_dialog();
  app_open_panel_answer_next(dir.filePath("missing.png"));
  // This answer is for the alert, as no upload dialog opens. The text is checked without waiting
  // because the failure is known before the dispatch returns.
  dialog_answer_next(DIALOG_FIRST);
  app_dispatch("onEmojiUpload:", 0);
  EXPECT_EQ(dialog_last_text(), "That image could not be read.");
  EXPECT_EQ(dialog_last_title(), "Custom Emoji");
  // Cancelled chooser: nothing at all.
  clear_last_dialog();
  app_open_panel_answer_next("");
  app_dispatch("onEmojiUpload:", 0);
  EXPECT_EQ(dialog_last_title(), "");
}

TEST_F(EmojiUpload, RemoveBackgroundTwiceSendsTheProcessedPicture) {
  sign_in("up_cutter");
  const QString original_path = file("Ringed.png", test_png(ringed()));
  app_open_panel_answer_next(original_path);
  QString first, second;
  int preview_images = 0;
  // Runs while the dialog is open, the time when the preview and status pointers are set.
  // Capturing locals by reference works because the dispatch below returns after the dialog has
  // closed.
  answer_upload(DIALOG_FIRST, "ringed", [&] {
    ASSERT_TRUE(g_up_preview && g_up_status);
    preview_images = (int)g_up_preview->children.size();
    PLView *button = pl_find_button(pl_host_of(g_up_preview)->root(), "onEmojiRemoveBg:", 0);
    ASSERT_TRUE(button);
    pl_dispatch(button->action, button->tag, button);
    EXPECT_EQ(ui_text(g_up_status), "Removing background...");
    ASSERT_TRUE(test_wait([] { return ui_text(g_up_status) == "Background removed."; }));
    EXPECT_EQ(g_up_status->text_rgb, TH->muted_text);
    first = g_up_url;
    pl_dispatch(button->action, button->tag, button);
    // The changed URL is required as well as the text, since the first pass ended with the same
    // words.
    ASSERT_TRUE(test_wait([&] { return ui_text(g_up_status) == "Background removed." && g_up_url != first; }));
    second = g_up_url;
    // Still one child after two passes: the processed picture replaces the preview instead of
    // being added beside it.
    ASSERT_EQ(g_up_preview->children.size(), 1u);
    EXPECT_EQ(g_up_preview->children[0]->kind, PL_IMAGE);
    EXPECT_EQ(pl_frame(g_up_preview->children[0]).x, 4);
  });
  app_dispatch("onEmojiUpload:", 0);
  EXPECT_EQ(preview_images, 1);
  EXPECT_FALSE(g_up_status || g_up_preview);

  // First pass: the white surround. Second pass, on the processed picture: its now
  // transparent corners reach the black ring. The red middle stays throughout.
  QImage a = test_data_url_image(first), b = test_data_url_image(second);
  ASSERT_EQ(a.size(), QSize(48, 48));
  EXPECT_EQ(qAlpha(a.pixel(2, 2)), 0);
  EXPECT_EQ(a.pixel(10, 10), 0xff000000u);
  EXPECT_EQ(qAlpha(b.pixel(10, 10)), 0);
  EXPECT_EQ(b.pixel(24, 24), 0xffdc0000u);

  // The upload went out after the dialog closed.
  ASSERT_TRUE(test_wait([] { return emoji_names().contains("ringed"); }));
}

TEST_F(EmojiUpload, RemovalFailureShowsInTheStatusLine) {
  sign_in("up_cut_fail");
  app_open_panel_answer_next(file("notes.png", "no picture here"));
  // The dialog is cancelled after the failure, so nothing is uploaded; what counts is the status
  // line and the untouched URL.
  answer_upload(DIALOG_SECOND, nullptr, [] {
    EXPECT_TRUE(g_up_preview->children.empty());  // nothing to preview
    app_dispatch("onEmojiRemoveBg:", 0);
    ASSERT_TRUE(test_wait([] { return ui_text(g_up_status) == "That file is not an image."; }));
    EXPECT_EQ(g_up_status->text_rgb, 0xff6b6bu);
  });
  app_dispatch("onEmojiUpload:", 0);
  EXPECT_TRUE(g_up_url.startsWith("data:image/png;base64,"));  // left as it was
}

TEST_F(EmojiUpload, EndToEndAnotherClientHearsAndTheTranscriptDrawsIt) {
  ds_add_user(ds, "up_peer", "demo-pass", "Peer");
  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, "up_peer"));
  // A reference, so the waits below see frames that arrive later.
  QList<QJsonValue> &got = peer.got;

  A.window->show();
  // Signs in through the real form instead of sign_in. The user alice is not created here, so the
  // dev server must already have her.
  ui_set_text(A.username_field, "alice");
  ui_set_text(A.password_field, "demo-pass");
  app_dispatch("onLogin:", 0);
  ASSERT_TRUE(test_wait([] { return A.signed_in && A.cur_channel_id > 0; }));
  // The peer must be connected before the upload, or it would miss the announcement.
  ASSERT_TRUE(test_wait([&] { return peer.ws.isValid(); }));

  // Upload from the picker's entry.
  app_dispatch("onEmoji:", 0);
  ASSERT_TRUE(app_emoji_picker_shown());
  app_open_panel_answer_next(file("Thumbs Up Cat.png", test_png(ringed())));
  // Null keeps the proposal, so Thumbs Up Cat.png becomes thumbs_up_cat.
  answer_upload(DIALOG_FIRST, nullptr);
  app_dispatch("onEmojiUpload:", 0);
  EXPECT_FALSE(app_emoji_picker_shown());

  // Searches all frames received so far, as others may come before or after the wanted one.
  ASSERT_TRUE(test_wait([&] {
    for (const QJsonValue &e : got)
      if (jstr(e, "type") == "emojis_updated")
        for (const QJsonValue &x : dict_get(e, "emojis").toArray())
          if (jstr(x, "name") == "thumbs_up_cat") return true;
    return false;
  }));
  ASSERT_TRUE(test_wait([] { return emoji_names().contains("thumbs_up_cat"); }));

  ui_set_text(A.composer_field, "look :thumbs_up_cat:");
  app_dispatch("onSend:", 0);
  // The tree is searched afresh on each poll, so no pointer to a row is kept between polls, and
  // the wait goes on until the picture itself has loaded.
  EXPECT_TRUE(test_wait([] {
    PLView *found = nullptr;
    std::function<void(PLView *)> find = [&](PLView *v) {
      if (v->tooltip == ":thumbs_up_cat:") found = v;
      for (PLView *c : v->children) find(c);
    };
    find(A.chat_list);
    return found && found->w == 24 && !found->children.empty() &&
           found->children[0]->kind == PL_IMAGE && !found->children[0]->image.isNull();
  }));
  peer.ws.close();
}

}  // namespace
