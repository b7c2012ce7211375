// Binary traffic next to the JSON API: one-file multipart uploads (upload.cpp) and the
// process-wide cache of remote pictures (images.cpp): avatars, custom emoji and image
// attachments, fetched once per run and shown from the cache afterwards.
#pragma once

#include "net/http.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QString>
#include <functional>

struct PLView;

// ---- Uploads ---------------------------------------------------------------------------
constexpr char UPLOAD_BOUNDARY[] = "----ParlaneBoundary7MA4YWxkTrZu0gW";
constexpr int UPLOAD_HEAD_MAX = 512;  // bytes of the part header, NUL included

// The whole multipart body: part header, the file's bytes, closing delimiter. A '"', CR or
// LF in the file name or content type is written as %22, %0D, %0A so it cannot end the
// header line; a name too long for the header is shortened, keeping its suffix.
QByteArray net_upload_body(const QString &file_name, const QString &content_type,
                           const QByteArray &bytes);
// POSTs the file as the form field "file" to path; done gets (status, reply) on the main
// thread as for net_api.
void net_upload(const char *path, const QString &file_name, const QString &content_type,
                const QByteArray &bytes, Completion done);
// The same with the body's progress and a handle to call it off (either may be empty).
void net_upload(const char *path, const QString &file_name, const QString &content_type,
                const QByteArray &bytes, Completion done, NetProgress progress,
                std::shared_ptr<NetCancel> cancel);
// The picture as JPEG at the encoder's default quality; empty when it cannot be encoded.
QByteArray net_jpeg(const QImage &img);

// ---- Remote images ---------------------------------------------------------------------
// Pictures are kept as shown (by URL and pixel size) and as files, in two caches bounded by
// bytes, least recently used first out; a picture's own size is kept for every URL seen.
struct ChatImageSize {
  bool known;   // the picture's own size is known
  bool failed;  // the URL's file is no picture we can show: no box at all
  double w, h;
};
// The size at which the transcript shows the picture at url, within max_w x max_h.
ChatImageSize net_chat_image_size(const QString &url, double max_w, double max_h);
// Shows the picture as a w x h image in the container: at once when it is cached at that
// size (or still shown elsewhere at it), else after a fetch or a decode. done runs on the
// main thread only when the container's box must change: when the picture's size was not
// known at the call (the picture is then not attached: the caller lays out again and asks
// at the real size), and when the file turned out to be no picture.
// place puts the decoded picture into the container: the view code's own function
// (ui_load_chat_image passes attach_image_rect), so the pictures' cache never names it.
using NetPlace = void (*)(PLView *container, const QImage &img, double w, double h);
void net_load_chat_image(PLView *container, const QString &url, NetPlace place,
                         std::function<void()> done, double w, double h);
// The same without a completion, for avatars and custom emoji, whose bounds are tighter.
void net_load_avatar(PLView *container, const QString &url, double size, NetPlace place);

// A conversation was opened: every URL whose fetch failed, or whose file was no picture, may
// be fetched again when it is next asked for; after its first such retry, at most once per
// g_image_retry_ms.
void net_image_retry_failed();

// Fetches and decodes started since the process began (main thread; tests).
extern int64_t g_image_fetches;
extern int64_t g_image_decodes;
// How long a URL whose fetch failed is left alone before it is asked for again (ms).
extern int g_image_retry_ms;
// How long one picture fetch may take in all (ms).
extern int g_image_deadline_ms;
// What a picture may be. Attachments: a file of at most 32 MB declaring at most 24
// megapixels. Avatars and custom emoji (small): 8 MB, at most 4,096 pixels a side. Either
// way only PNG, JPEG, GIF, WebP or BMP, told by the file's first bytes.
enum NetImageKind { NET_IMAGE_ATTACHMENT, NET_IMAGE_SMALL };
// Decodes a picture within its kind's bounds; null for anything else (any thread).
QImage net_decode_image(const QByteArray &bytes, NetImageKind kind = NET_IMAGE_ATTACHMENT);
// The caches' bounds, and what the shown pictures take now (bytes).
void net_image_cache_limits(qint64 shown_bytes, qint64 file_bytes);
qint64 net_image_cache_bytes();
bool net_image_shown_cached(const QString &url, double w, double h);
// Fetches and decodes under way (tests and benchmarks wait for 0).
int net_image_work_pending();
// Tests: holds the picture thread still until called again with false.
void net_image_hold_decoding(bool hold);
// Stores img as the file behind url, as if fetched (tests and benchmarks).
void net_image_seed(const QString &url, const QImage &img);
