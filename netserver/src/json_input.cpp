#include "netserver/json_input.h"

#include <vector>

namespace netserver {

using nlohmann::json;

namespace {

// The library's document builder, with the path of the value being read kept
// beside it, so that an error raised inside a value can name its field.
class PathTrackingSax {
 public:
  explicit PathTrackingSax(json* root) : m_dom(*root, true) {}

  bool null() { return scalar(m_dom.null()); }
  bool boolean(bool v) { return scalar(m_dom.boolean(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(m_dom.number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(m_dom.number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return scalar(m_dom.number_float(v, s)); }
  bool string(json::string_t& v) { return scalar(m_dom.string(v)); }
  bool binary(json::binary_t& v) { return scalar(m_dom.binary(v)); }
  bool start_object(std::size_t n) {
    m_frames.push_back(Frame{false, 0, {}, false});
    return m_dom.start_object(n);
  }
  bool key(json::string_t& k) {
    m_frames.back().key = k;
    m_frames.back().has_key = true;
    return m_dom.key(k);
  }
  bool end_object() {
    m_frames.pop_back();
    return scalar(m_dom.end_object());
  }
  bool start_array(std::size_t n) {
    m_frames.push_back(Frame{true, 0, {}, false});
    return m_dom.start_array(n);
  }
  bool end_array() {
    m_frames.pop_back();
    return scalar(m_dom.end_array());
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    m_path.clear();
    for (const Frame& f : m_frames) {
      if (f.array)
        m_path = json_path(m_path, f.index);
      else if (f.has_key)
        m_path = json_path(m_path, f.key);
    }
    m_out_of_range = std::is_same_v<Exception, json::out_of_range>;
    m_what = e.what();
    return false;
  }

  bool out_of_range() const { return m_out_of_range; }
  const std::string& path() const { return m_path; }
  const std::string& what() const { return m_what; }

 private:
  struct Frame {
    bool array;
    size_t index;  // of the element being read
    std::string key;
    bool has_key;
  };
  // A value is complete: an array holding it moves on to its next element.
  bool scalar(bool ok) {
    if (!m_frames.empty() && m_frames.back().array) ++m_frames.back().index;
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<json> m_dom;
  std::vector<Frame> m_frames;
  bool m_out_of_range = false;
  std::string m_path, m_what;
};

// The number's text in the library's message "number overflow parsing 'X'".
std::string number_text(const std::string& what) {
  size_t a = what.find('\''), b = what.rfind('\'');
  return a != std::string::npos && b > a ? what.substr(a + 1, b - a - 1) : "";
}

}  // namespace

std::string json_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string json_path(const std::string& parent, size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

bool parse_json(const std::string& text, json* out, std::string* error) {
  json j;
  PathTrackingSax sax(&j);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const json::exception& e) {  // the builder's own refusals
    *error = std::string("not valid JSON: ") + e.what();
    return false;
  }
  if (!ok) {
    if (sax.out_of_range())
      *error = (sax.path().empty() ? std::string("the document") : sax.path()) + ": the number " +
               number_text(sax.what()) + " is out of range";
    else
      *error = "not valid JSON: " + sax.what();
    return false;
  }
  *out = std::move(j);
  return true;
}

}  // namespace netserver
