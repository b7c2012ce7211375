// The theme table, key lookup and the palette handed to native controls.
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <cstring>

const Theme THEMES[5] = {
    {"green", "Obsidian Lime", 0x0b0e12, 0x11161d, 0x161c24, 0x202934, 0x84cc16, 0xeef2f6,
     0x8b97a6, 0x090d06},
    {"blue", "Midnight Slate", 0x0d1017, 0x121722, 0x171d2b, 0x232b3e, 0x5865f2, 0xeef2f6,
     0x8e98a5, 0xffffff},
    {"gray", "Nordic Frost", 0x14181f, 0x1b2029, 0x212733, 0x2c3444, 0x38bdf8, 0xe6eaf0,
     0x8f9aa8, 0x081119},
    {"black", "OLED Pitch", 0x040507, 0x0a0d12, 0x0e1218, 0x181f29, 0x84cc16, 0xf2f4f8,
     0x7d8794, 0x080c04},
    {"light", "Warm Paper", 0xe8e5de, 0xf3f1ec, 0xfaf9f6, 0xe2dfd7, 0x3f7d20, 0x1c2024,
     0x666b70, 0xffffff},
};

const Theme *TH = &THEMES[0];

static const int LIGHT_ROW = 4;

// Every key a row answers to, first match wins; null is the default row.
static const struct {
  const char *key;
  int row;
} THEME_KEYS[] = {
    {"green", 0}, {"obsidian-lime", 0}, {"blue", 1},  {"midnight-slate", 1},
    {"gray", 2},  {"nordic-frost", 2},  {"black", 3}, {"oled-pitch", 3},
    {"light", 4}, {"warm-paper", 4},
};

int theme_index_for_key(const char *key) {
  if (!key) return 0;
  for (const auto &k : THEME_KEYS)
    if (std::strcmp(key, k.key) == 0) return k.row;
  return 0;
}

void theme_set(int index) { TH = &THEMES[(index >= 0 && index < 5) ? index : 0]; }

bool theme_palette_is_light() { return TH == &THEMES[LIGHT_ROW]; }

static QColor c(uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

void theme_apply_native_palette() {
  if (!qApp) return;
  QPalette p;
  p.setColor(QPalette::Window, c(TH->panel_bg));
  p.setColor(QPalette::WindowText, c(TH->text));
  p.setColor(QPalette::Base, c(TH->raised_bg));
  p.setColor(QPalette::AlternateBase, c(TH->content_bg));
  p.setColor(QPalette::Text, c(TH->text));
  p.setColor(QPalette::PlaceholderText, c(TH->muted_text));
  p.setColor(QPalette::Button, c(TH->raised_bg));
  p.setColor(QPalette::ButtonText, c(TH->text));
  p.setColor(QPalette::BrightText, c(TH->accent_text));
  p.setColor(QPalette::Highlight, c(TH->accent));
  p.setColor(QPalette::HighlightedText, c(TH->accent_text));
  p.setColor(QPalette::Link, c(TH->accent));
  p.setColor(QPalette::ToolTipBase, c(TH->raised_bg));
  p.setColor(QPalette::ToolTipText, c(TH->text));
  // Bevel shades: lighter than the surface on a dark theme, darker on the light one.
  bool light = theme_palette_is_light();
  QColor button = c(TH->raised_bg);
  p.setColor(QPalette::Light, light ? button.lighter(110) : button.lighter(130));
  p.setColor(QPalette::Midlight, light ? button.lighter(105) : button.lighter(115));
  p.setColor(QPalette::Mid, light ? button.darker(115) : button.darker(130));
  p.setColor(QPalette::Dark, light ? button.darker(135) : button.darker(160));
  p.setColor(QPalette::Shadow, light ? QColor(0, 0, 0, 80) : QColor(0, 0, 0, 160));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, c(TH->muted_text));
  QApplication::setPalette(p);
}
