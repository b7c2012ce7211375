// Ctrl+V of a picture in the composer: the "Send image?" preview, and on Send a PNG upload
// and the chat message that carries it, against the dev server; text pastes as before.
#include "chat/chat.h"
#include "core/json.h"
#include "platform/view.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/dialog.h"
#include "ui/toolkit.h"
#include "voice/engine.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QWidget>
#include <gtest/gtest.h>

class ComposerPaste : public ::testing::Test {
protected:
  DevServer *ds = test_server();
  int64_t channel = -1;
  QLineEdit *composer = nullptr;

  void SetUp() override {
    static int n;
    ++n;
    const QString name = QString("paste_me%1").arg(n);
    const int64_t me = ds_add_user(ds, name, "pw-paste-123", "Paster");
    const int64_t srv = ds_add_server(ds, "Paste", me);
    channel = ds_add_channel(ds, srv, "pics");
    ASSERT_TRUE(test_sign_in(ds, name, me, channel));
    composer = qobject_cast<QLineEdit *>(A.composer_field->native.data());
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
  ui_set_text(A.composer_field, "words");
  composer->end(false);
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
