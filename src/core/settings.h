// The per-user settings store. The session token lives in the desktop's Secret Service
// (or in memory for this run when no keyring answers), never in the plain settings file.
#pragma once

#include <QString>

QString def_get(const char *key);
void def_set(const char *key, const QString &text);

// Where the token currently lives, for diagnostics and tests.
enum TokenStore { TOKEN_KEYRING, TOKEN_MEMORY };
TokenStore def_token_store();

// Tests: forget what was read, so the next def_get reads the stores again.
void def_reset_cache();
