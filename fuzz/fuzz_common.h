// What the fuzz targets share: the process set-up (offscreen platform, private settings
// folders, one QApplication, the network kept on this machine), a signed-in client holding
// the dev server's snapshot, and helpers to read the fuzzer's bytes as the client gets them.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <cstddef>
#include <cstdint>

// Offscreen platform unless QT_QPA_PLATFORM is set, settings and caches in a fresh
// temporary folder, one QApplication, and every HTTP request sent to a closed local port
// (a fuzzed picture URL never leaves the machine).
void fuzz_app(int *argc, char ***argv);

// The snapshot and history the dev server gives its first demo user, captured into
// fuzz/state/ by fuzz_seeds.
struct FuzzSeedState {
  QJsonValue bootstrap;  // the /api/bootstrap reply, nulls stripped
  QJsonValue history;    // the /api/channels/<first text channel>/messages reply
};
const FuzzSeedState &fuzz_seed_state();

// Builds the real window and signs in as the session would: the bootstrap reply taken over
// (server and first text channel selected) and that channel's history shown. Once.
void fuzz_sign_in();
// Puts the signed-in client back where fuzz_sign_in left it: transcript, custom emoji,
// selection, presence, voice rooms, call and voice state.
void fuzz_reset_session();

// Runs what the event loop has queued (network completions, deferred deletions).
void fuzz_drain();

// The fuzzer's bytes as a reply body.
QByteArray fuzz_bytes(const uint8_t *data, size_t size);
