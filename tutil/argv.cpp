/*
 * Walks the text once as a state machine that is between arguments, inside one, or inside quotes.
 * Bytes collect in cur, which is pushed when a blank or the end of the text closes the argument. A
 * closing quote leads back to Inside, so a"b c"d is the single argument ab cd, and a lone pair of
 * quotes gives an empty argument.
 */
#include "tutil/argv.hpp"

namespace tutil {

Result<std::vector<std::string>> ToArgv(std::string_view text) {
  enum class State { Between, Inside, Quoted };
  State state = State::Between;
  std::vector<std::string> args;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\') {
      if (state == State::Between) {
        cur.clear();
        state = State::Inside;
      }
      if (i + 1 >= text.size()) return Fail("Escape character at end string");
      cur += text[++i];
      continue;
    }
    switch (state) {
      case State::Between:
        if (c == '"' || c == '\'') {
          cur.clear();
          quote = c;
          state = State::Quoted;
        } else if (c == ' ' || c == '\t') {
          // nothing
        } else {
          cur.assign(1, c);
          state = State::Inside;
        }
        break;
      case State::Inside:
        if (c == '"' || c == '\'') {
          quote = c;
          state = State::Quoted;
        } else if (c == ' ' || c == '\t') {
          args.push_back(cur);
          cur.clear();
          state = State::Between;
        } else {
          cur += c;
        }
        break;
      case State::Quoted:
        if (c == quote) state = State::Inside;
        else cur += c;
        break;
    }
  }
  if (state == State::Quoted) return Fail("Starting quote has no ending quote.");
  if (state == State::Inside) args.push_back(cur);
  return args;
}

}  // namespace tutil
