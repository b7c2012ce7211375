// The per-user settings store, a file only this user can read (mode 0600). The session
// token lives in the desktop's Secret Service (or in memory for this run when no keyring
// answers), never in the plain settings file.
// Nothing here waits for the keyring: it answers in the background, whenever it does.
#pragma once

#include <QString>
#include <QStringList>

// For "token": def_get gives the token this run holds ("" until it was read or set);
// def_set holds the new value at once and stores it in the keyring in the background,
// after the jobs asked for before it (the last value set is the one that stays).
QString def_get(const char *key);
void def_set(const char *key, const QString &text);
// The same for a value start-up stores: readable at once, written to disk once the window is
// on screen (a fresh settings file costs a synced write).
void def_set_soon(const char *key, const QString &text);
// Every stored key that begins with prefix (the token's keyring entry never among them).
QStringList def_keys(const char *prefix);

// A file of the client's own for one account (what waits to be sent, unread counts, drafts,
// stored messages): $XDG_DATA_HOME/parlane/<what>-<digest>.<ext>, the digest a SHA-256 of
// the server URL and the account (its user id or name), so nothing a server sends or a user
// types becomes part of a path. Never in the settings file.
QString def_account_file(const char *what, const QString &server_url, const QString &account,
                         const char *ext);

// Reads the stored token once per run and calls done with the token the run then holds,
// on the main thread, when the keyring answers (at once when it is already known). A token
// set while the read is under way wins over what the keyring answers. No keyring, or one
// that fails, reads as no token (or the token an older build left in the plain file).
void def_token_read(void (*done)(const QString &token));

// Where the token lives, as the keyring's last answer says, for diagnostics and tests.
enum TokenStore { TOKEN_KEYRING, TOKEN_MEMORY };
TokenStore def_token_store();

// Tests: forget what was read and drop the answers of jobs under way, as a new run would;
// whether a keyring job is under way or waiting; and holding the keyring's answers back
// (as a slow keyring would) until the hold is lifted, which delivers them in order.
void def_reset_cache();
// Tests: the settings file is opened again, as at a new start (its mode checked again).
void def_store_reopen();
bool def_keyring_idle();
void def_keyring_hold(bool hold);

// Waits, without running the main thread's events, until every keyring job made so far has
// finished on its thread (two seconds at most); their answers are then posted to the main
// thread. def_keyring_shutdown does it first, then ends the keyring jobs' thread for good
// (the keychain library keeps its job queue on it); quitting the application does that.
void def_keyring_settle();
void def_keyring_shutdown();
