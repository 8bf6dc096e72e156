// Format strings of Sprintf and Logf checked at compile time. Each case below is compiled on its
// own (ZS_CASE_<name>, see CMakeLists.txt): "accepted" must compile, every other case must fail
// with the check's own diagnostic.
#include <string>

#include "tutil/log.hpp"

namespace {

// Like a caller that takes a checked format for one text operand.
std::string WithReason(tutil::FormatString<std::string> message) { return tutil::Sprintf(message, "reason"); }

}  // namespace

void Cases(const std::string& text, int n, unsigned u, double x, bool b, tutil::Duration d, const char* notLiteral) {
  (void)text, (void)n, (void)u, (void)x, (void)b, (void)d, (void)notLiteral;
#if defined(ZS_CASE_accepted)
  // Every verb with what it takes; %s and %v take any operand; %%, flags, width and precision.
  tutil::Logf("Ch: %s, %d, %d, %v, %x, %X, %q, %t, 100%%", text, n, u, b, text, n, text, b);
  tutil::Logf("%-4d|%03d|%+d|% d|%5.2f|%.4f|%f|%e|%g|%s|%v|%s|%v", n, n, n, n, x, x, n, x, x, d, d, n, std::optional<int>());
  (void)tutil::Sprintf("%.3s %s", text, tutil::Error("e"));
  (void)tutil::Sprintf("no verbs");
  (void)WithReason("Unable to decode mjpeg: %v");
  // A format made at run time goes through the explicit unchecked form.
  (void)tutil::Sprintf(tutil::RuntimeFormat(notLiteral), n);
  tutil::Logf(tutil::RuntimeFormat(text));
#elif defined(ZS_CASE_missing_operand)
  tutil::Logf("Frm up, Ch: %s, Fid: %s", text);
#elif defined(ZS_CASE_extra_operand)
  (void)tutil::Sprintf("Frm up, Ch: %s", text, n);
#elif defined(ZS_CASE_number_verb_with_text)
  tutil::Logf("Frm up, Ch: %d", text);
#elif defined(ZS_CASE_number_verb_with_duration)
  tutil::Logf("Wait: %d", d);
#elif defined(ZS_CASE_number_verb_with_bool)
  tutil::Logf("Count: %d", b);
#elif defined(ZS_CASE_fixed_point_with_text)
  tutil::Logf("R: %.2f", text);
#elif defined(ZS_CASE_bool_verb_with_number)
  tutil::Logf("On: %t", n);
#elif defined(ZS_CASE_unknown_verb)
  tutil::Logf("Ch: %c", n);
#elif defined(ZS_CASE_ends_inside_a_verb)
  tutil::Logf("Done: 100%5", n);
#elif defined(ZS_CASE_format_not_a_literal)
  tutil::Logf(notLiteral, n);
#elif defined(ZS_CASE_checked_format_parameter)
  (void)WithReason("Unable to decode mjpeg: %v, %v");
#else
#error "no ZS_CASE_ given"
#endif
}
