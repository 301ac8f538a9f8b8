// ravu_inference.schema.content_policy: per-modality limits on text, images and audio.
#include <string>

#include "inference/modules.h"
#include "inference/schema/content_policy/constraint.h"
#include "rt/py/module_tree.h"

namespace inference::schema::content_policy {

// Builds the package module, has each of its five submodules set up by its own init function, then
// imports them by full dotted name and lifts their public classes onto the package. The init calls
// come first because the later imports look up modules those calls define. A name added to a
// submodule has to be listed twice here, in its reexport call and in set_all.
void init_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.schema.content_policy",
                            "Modules concerning per-modality content constraint schemas.", true);
  init_constraint();
  init_text_constraint();
  init_image_constraint();
  init_audio_constraint();
  init_content_policy();
  constexpr const char* kPrefix = "ravu_inference.schema.content_policy.";
  auto module = [&](const char* name) {
    // The joined string is a temporary that lives until the import call returns, so its c_str()
    // stays valid for the whole look-up.
    return nb::module_::import_((std::string(kPrefix) + name).c_str());
  };
  rt::py::reexport(pkg, module("audio_constraint"), {"AudioConstraint", "AudioUnit"});
  rt::py::reexport(pkg, module("content_policy"), {"ContentPolicy"});
  rt::py::reexport(pkg, module("image_constraint"), {"ImageConstraint", "ImageUnit"});
  rt::py::reexport(pkg, module("constraint"), {"OnViolation"});
  rt::py::reexport(pkg, module("text_constraint"), {"TextConstraint", "TextUnit"});
  rt::py::set_all(pkg, {"AudioConstraint", "AudioUnit", "ContentPolicy", "ImageConstraint",
                        "ImageUnit", "OnViolation", "TextConstraint", "TextUnit"});
}

}  // namespace inference::schema::content_policy
