// The "big site" seed for measuring: 2,000 users and 50 servers of 30 channels and 200
// members each, with history in the first channel. Only "admin" can sign in (with the demo
// password); the others are names in lists, so seeding skips their password hashing.
#include "ds_internal.h"

void ds_seed_big_site(DevServer *ds) {
  const QString pw = ds->opt.demo_password.isEmpty()
                         ? ds_random_text(12, "abcdefghjkmnpqrstuvwxyz23456789")
                         : ds->opt.demo_password;
  const int64_t admin = ds_create_user(ds, "admin", pw, "Site Admin", true, false);
  ds->users[admin].status_text = "Keeping the lights on";
  ds->demo_logins.append({"admin", pw, true, false});
  QList<int64_t> people{admin};
  for (int i = 2; i <= 2000; i++) {
    DsUser u;
    u.id = ds_new_id(ds);
    u.username = QString("user%1").arg(i);
    u.display_name = QString("User %1").arg(i);
    u.status_text = i % 4 ? QString() : QString("Status of user %1").arg(i);
    u.avatar_url = i % 3 ? QString("/avatars/%1.png").arg(u.id) : QString();
    u.is_bot = i % 500 == 0;
    ds->users.insert(u.id, u);
    people.append(u.id);
  }
  int64_t first_text = 0;
  for (int s = 1; s <= 50; s++) {
    const int64_t server = ds_create_server(ds, QString("Server %1").arg(s), admin);
    for (int c = 0; c < 30; c++) {
      const bool voice = c % 5 == 4;
      const int64_t ch = ds_create_channel(ds, server, QString("channel-%1").arg(c),
                                           voice ? "VOICE" : "TEXT",
                                           c % 2 ? QString("Topic of channel %1").arg(c) : "");
      if (!first_text && !voice) first_text = ch;
    }
    for (int m = 1; m < 200; m++) ds_join(ds, server, people[1 + (s * 37 + m) % 1999], "MEMBER");
  }
  for (int i = 0; i < 50; i++) {
    ds_store_message(ds, first_text, 0, people[(i * 7) % people.size()],
                     QString("Message %1 of the day, with a few words to wrap.").arg(i), 0, {});
    ds->messages.last().created_at = ds_now_text(qint64(50 - i) * 60);
  }
}
