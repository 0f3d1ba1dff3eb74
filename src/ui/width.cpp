#include "ui/width.h"

#include <utf8proc.h>

#include <algorithm>

namespace vorl::ui {
namespace {

enum class Tok { Escape, Newline, Cluster };

// Length of the escape sequence starting at s[i] (s[i] == ESC). An unfinished
// sequence runs to the end of the text, so it is never split.
size_t EscapeLen(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i + 1 >= n) return n - i;
  char k = s[i + 1];
  if (k == '[') {  // CSI: parameters and intermediates, then one final byte
    size_t j = i + 2;
    while (j < n) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
      if (c < 0x20 || c > 0x3f) return j - i;  // malformed: stop before it
      ++j;
    }
    return n - i;
  }
  if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {  // string: until BEL or ST
    for (size_t j = i + 2; j < n; ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  return 2;
}

int CodepointWidth(utf8proc_int32_t cp) {
  // Regional indicators pair into flags, which terminals draw two cells wide.
  if (cp >= 0x1F1E6 && cp <= 0x1F1FF) return 2;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

// Calls f(kind, bytes, width) for each escape sequence, newline and grapheme
// cluster of s, in order.
template <class F>
void Scan(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  size_t clusterStart = 0;
  int clusterWidth = 0;
  bool inCluster = false;
  utf8proc_int32_t prev = -1;
  utf8proc_int32_t state = 0;
  auto flush = [&] {
    if (inCluster) f(Tok::Cluster, s.substr(clusterStart, i - clusterStart), clusterWidth);
    inCluster = false;
    prev = -1;
    state = 0;
  };
  while (i < n) {
    char c = s[i];
    if (c == '\x1b') {
      flush();
      size_t len = EscapeLen(s, i);
      f(Tok::Escape, s.substr(i, len), 0);
      i += len;
      continue;
    }
    if (c == '\n') {
      flush();
      f(Tok::Newline, s.substr(i, 1), 0);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {  // invalid byte: a cluster of its own, one cell
      flush();
      f(Tok::Cluster, s.substr(i, 1), 1);
      ++i;
      continue;
    }
    if (inCluster && prev >= 0 && !utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      clusterWidth = std::max(clusterWidth, CodepointWidth(cp));
    } else {
      flush();
      inCluster = true;
      clusterStart = i;
      clusterWidth = CodepointWidth(cp);
      state = 0;
      utf8proc_grapheme_break_stateful(-1, cp, &state);
    }
    prev = cp;
    i += static_cast<size_t>(len);
  }
  flush();
}

}  // namespace

int DisplayWidth(std::string_view s) {
  int w = 0;
  Scan(s, [&](Tok, std::string_view, int cw) { w += cw; });
  return w;
}

int MaxLineWidth(std::string_view s) {
  int w = 0, line = 0;
  Scan(s, [&](Tok t, std::string_view, int cw) {
    if (t == Tok::Newline) {
      w = std::max(w, line);
      line = 0;
    } else {
      line += cw;
    }
  });
  return std::max(w, line);
}

int Rows(std::string_view line, int cells) {
  if (cells < 1) return 1;
  int rows = 1, col = 0;
  Scan(line, [&](Tok, std::string_view, int cw) {
    if (cw == 0) return;
    if (col > 0 && col + cw > cells) {
      ++rows;
      col = 0;
    }
    col += cw;
  });
  return rows;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Scan(s, [&](Tok t, std::string_view b, int) {
    if (t != Tok::Escape) out += b;
  });
  return out;
}

std::string Truncate(std::string_view s, int cells, std::string_view tail) {
  if (DisplayWidth(s) <= cells) return std::string(s);
  if (DisplayWidth(tail) > cells) tail = {};  // a tail that cannot fit is left off
  int budget = std::max(0, cells - DisplayWidth(tail));
  std::string out;
  int w = 0;
  bool full = false, sawEscape = false;
  Scan(s, [&](Tok t, std::string_view b, int cw) {
    if (full) return;
    if (t == Tok::Escape) {
      out += b;
      sawEscape = true;
      return;
    }
    if (w + cw > budget) {
      full = true;
      return;
    }
    out += b;
    w += cw;
  });
  if (sawEscape) out += "\x1b[0m";
  out += tail;
  return out;
}

std::string PadRight(std::string_view s, int cells) {
  std::string out(s);
  int w = DisplayWidth(s);
  if (w < cells) out.append(static_cast<size_t>(cells - w), ' ');
  return out;
}

std::vector<std::string> WrapLines(std::string_view s, int cells) {
  cells = std::max(cells, 1);
  struct Piece {
    std::string_view bytes;
    int width;
    bool escape;
  };
  std::vector<std::string> lines;
  std::string line;  // committed part of the current line
  int lineW = 0;
  std::vector<Piece> word;  // the word being collected (not yet placed)
  int wordW = 0;
  std::string pendingSpaces;  // spaces after the line's last word
  int spacesW = 0;

  auto breakLine = [&] {
    lines.push_back(std::move(line));
    line.clear();
    lineW = 0;
    pendingSpaces.clear();
    spacesW = 0;
  };
  auto placeWord = [&] {
    if (word.empty()) return;
    if (lineW > 0 && lineW + spacesW + wordW > cells) breakLine();
    if (lineW > 0 || !pendingSpaces.empty()) {
      line += pendingSpaces;
      lineW += spacesW;
    }
    pendingSpaces.clear();
    spacesW = 0;
    for (const Piece& p : word) {
      if (!p.escape && lineW + p.width > cells && lineW > 0) breakLine();
      line += p.bytes;
      lineW += p.width;
    }
    word.clear();
    wordW = 0;
  };

  Scan(s, [&](Tok t, std::string_view b, int cw) {
    if (t == Tok::Newline) {
      placeWord();
      // Trailing spaces that fit stay; the line ends here either way.
      if (lineW + spacesW <= cells) line += pendingSpaces;
      breakLine();
      return;
    }
    if (t == Tok::Cluster && b == " ") {
      placeWord();
      if (lineW + spacesW + 1 <= cells) {
        pendingSpaces += ' ';
        spacesW += 1;
      }
      return;
    }
    word.push_back({b, cw, t == Tok::Escape});
    wordW += cw;
  });
  placeWord();
  if (lineW + spacesW <= cells) line += pendingSpaces;
  lines.push_back(std::move(line));
  return lines;
}

std::string Wrap(std::string_view s, int cells) {
  std::string out;
  auto lines = WrapLines(s, cells);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vorl::ui
