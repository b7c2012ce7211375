// The site admin console: site statistics and actions on users and servers for the site
// owner. The console itself is still to come; its actions are routed already.
#pragma once

#include <cstdint>

void app_admin_open();
void admin_user_post(int64_t user_id, const char *action);    // "ban", "unban", ...
void admin_srv_post(int64_t server_id, const char *action);   // "join_owner", "delete"
