#include "backgrounds/types.h"

#include "base/record.h"

namespace quorbelin::backgrounds {
namespace {
// The tagged form as read: "kind" anywhere in the object (or first in an array, a form stored
// backgrounds have always been allowed), then the one text that the kind uses. Other keys, an
// unused "id" or "path" included, are ignored.
struct NoneForm {};
struct PresetForm {
  std::string id;
};
struct ImageForm {
  std::string path;
};
using Form = std::variant<NoneForm, PresetForm, ImageForm>;
}  // namespace
}  // namespace quorbelin::backgrounds

namespace quorbelin::json {
using namespace backgrounds;

template <>
struct RecordInfo<NoneForm> {
  static constexpr std::string_view name = "None";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct RecordInfo<PresetForm> {
  static constexpr std::string_view name = "Preset";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("id", &PresetForm::id));
};
template <>
struct RecordInfo<ImageForm> {
  static constexpr std::string_view name = "Image";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("path", &ImageForm::path));
};
template <>
struct UnionInfo<Form> {
  static constexpr std::string_view name = "ChatBackground";
  static constexpr bool array_form = true;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> tags{"none", "preset", "image"};
};

template <>
struct RecordInfo<ChatBackground> {
  using form = Form;
  static void write(Sink& s, const ChatBackground& b) {
    s.begin_object();
    s.key("kind");
    s.string(json_name(b.kind));
    if (b.kind == BackgroundKind::Preset) s.key("id"), s.string(b.text);
    if (b.kind == BackgroundKind::Image) s.key("path"), s.string(b.text);
    s.end_object();
  }
  static bool read(const Json& j, ChatBackground& out, std::string& err) {
    Form form;
    if (!read_union(j, form, err)) return false;
    if (auto* p = std::get_if<PresetForm>(&form)) out = ChatBackground::preset(std::move(p->id));
    else if (auto* i = std::get_if<ImageForm>(&form)) out = ChatBackground::image(std::move(i->path));
    else out = ChatBackground::none();
    return true;
  }
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::backgrounds::ChatBackground);
