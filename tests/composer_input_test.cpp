// The composer's input against the dev server: Ctrl+V of a picture (the "Send image?"
// preview, and on Send a PNG upload and the chat message that carries it; text pastes as
// before), and messages of several lines (Shift+Return, the composer growing up to six
// lines, the transcript showing the line breaks).
#include "chat/chat.h"
#include "core/json.h"
#include "platform/view.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/dialog.h"
#include "ui/render.h"
#include "ui/toolkit.h"
#include "voice/engine.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

class ComposerPaste : public ::testing::Test {
protected:
  DevServer *ds = test_server();
  int64_t channel = -1;
  QWidget *composer = nullptr;

  void SetUp() override {
    static int n;
    ++n;
    const QString name = QString("paste_me%1").arg(n);
    const int64_t me = ds_add_user(ds, name, "pw-paste-123", "Paster");
    const int64_t srv = ds_add_server(ds, "Paste", me);
    channel = ds_add_channel(ds, srv, "pics");
    ASSERT_TRUE(test_sign_in(ds, name, me, channel));
    composer = A.composer_field->native.data();
    ASSERT_TRUE(composer);
    A.window->show();
    composer->setFocus();
  }
  void TearDown() override {
    local_logout();
    delete A.window;
    A.window = nullptr;
    g_voice_no_devices = false;
  }
  QJsonValue last_attachment() const {
    return A.messages.isEmpty() ? QJsonValue() : dict_get(A.messages.last(), "attachment");
  }
};

TEST_F(ComposerPaste, APictureAsksFirstThenGoesAsPng) {
  QImage img(120, 80, QImage::Format_ARGB32);
  img.fill(QColor(0x3366cc));
  QApplication::clipboard()->setImage(img);
  ui_set_text(A.composer_field, "typed");

  // Cancel: nothing is sent, the composer keeps its text.
  QSize shown;
  dialog_answer_next_with(DIALOG_SECOND, [&](QWidget *acc) {
    if (auto *l = qobject_cast<QLabel *>(acc)) shown = l->pixmap().size();
  });
  QTest::keyClick(composer, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(dialog_last_text(), "Send image?");
  EXPECT_EQ(shown, QSize(120, 80));
  EXPECT_EQ(ui_text(A.composer_field), "typed");

  // Send: the picture goes up as PNG and comes back as the message's attachment.
  dialog_answer_next(DIALOG_FIRST);
  QTest::keyClick(composer, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(test_wait([&] { return last_attachment().isObject(); }));
  const QJsonValue att = last_attachment();
  EXPECT_EQ(jstr(att, "mime"), "image/png");
  EXPECT_EQ(jstr(att, "name"), "pasted-image.png");
  EXPECT_EQ(ui_text(A.composer_field), "typed");
  TestHttp got = test_http_raw(ds, "GET", jstr(att, "url"));
  ASSERT_EQ(got.status, 200);
  QImage back;
  ASSERT_TRUE(back.loadFromData(got.body, "PNG"));
  EXPECT_EQ(back.size(), img.size());
  EXPECT_EQ(back.pixel(10, 10), img.pixel(10, 10));
}

TEST_F(ComposerPaste, TextPastesAsBefore) {
  QApplication::clipboard()->setText(" and more");
  ui_set_text(A.composer_field, "words");  // the caret at the end
  QTest::keyClick(composer, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(ui_text(A.composer_field), "words and more");
}

// A big picture is shown scaled down to fit the preview, keeping its shape.
TEST_F(ComposerPaste, ABigPictureIsPreviewedScaled) {
  QImage img(1600, 400, QImage::Format_RGB32);
  img.fill(Qt::white);
  QSize shown;
  dialog_answer_next_with(DIALOG_SECOND, [&](QWidget *acc) {
    if (auto *l = qobject_cast<QLabel *>(acc)) shown = l->pixmap().size();
  });
  EXPECT_FALSE(app_send_image(img));
  EXPECT_EQ(shown, QSize(360, 90));
}

// Shift+Return breaks the line and the composer grows with it, up to six lines; Return
// sends the text with its line breaks, and the composer is one line again.
TEST_F(ComposerPaste, ShiftReturnBreaksLinesAndTheComposerGrowsUpToSix) {
  const PLRect bar = ui_frame(A.composer_bar), scroll = ui_frame(A.chat_scroll);
  EXPECT_EQ(bar.h, 58);  // one line: as the single-line field was
  EXPECT_EQ(ui_frame(A.composer_field).h, 20);
  const double line = std::ceil(ui_line_height(A.composer_field));

  QTest::keyClicks(composer, "first");
  for (int n = 2; n <= 8; n++) {
    QTest::keyClick(composer, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(composer, QString("line %1").arg(n));
    const int shown = std::min(n, 6);
    EXPECT_EQ(ui_frame(A.composer_bar).h, 58 + (shown - 1) * line) << n;
    EXPECT_EQ(ui_frame(A.composer_field).h, 20 + (shown - 1) * line) << n;
    EXPECT_EQ(ui_frame(A.chat_scroll).h, scroll.h - (shown - 1) * line) << n;
    // The empty transcript's document is as tall as its shorter view, not the old one.
    EXPECT_EQ(ui_frame(A.chat_list).h, ui_frame(A.chat_scroll).h) << n;
  }
  EXPECT_TRUE(A.messages.isEmpty() || !jstr(A.messages.last(), "content").startsWith("first"));

  QTest::keyClick(composer, Qt::Key_Return);
  const QString want = "first\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8";
  ASSERT_TRUE(test_wait([&] { return !A.messages.isEmpty() && jstr(A.messages.last(), "content") == want; }));
  EXPECT_EQ(ui_text(A.composer_field), "");
  EXPECT_EQ(ui_frame(A.composer_bar).h, 58);
  EXPECT_EQ(ui_frame(A.chat_scroll).h, scroll.h);
  EXPECT_EQ(ui_frame(A.chat_scroll).y, bar.h);

  // The transcript keeps the breaks: the text's label is eight lines tall.
  render_chat();
  PLView *text = nullptr;
  for (PLView *c : A.chat_list->children)
    if (c->kind == PL_LABEL && c->text == want) text = c;
  ASSERT_TRUE(text);
  EXPECT_GE(text->h, 8 * 14.0);
}
