// ravu_inference.lm_invoker.schema.datasaur: the wire vocabulary of Datasaur deployments,
// the JWE key-size tables and the JWE authentication configuration record.
#include "inference/lm_invoker/gateways/schema/datasaur.h"

#include "rt/base/crypto/jwe.h"
#include "rt/enums/str_enum.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::lm_invoker::datasaur {
namespace {

namespace ty = rt::py::typing;
namespace crypto = rt::base::crypto;

// Builds the Python module of Datasaur's wire names, JWE key sizes and the DatasaurJWEConfig
// record. init_schema_module only registers the module, and build_schema_module fills it when the
// deferred build runs. When a config is validated, require_secret checks the secret, then
// infer_key_size works out the key length from `alg` and `enc` and stores it privately for key_len
// to read.
constexpr const char* kModule = "ravu_inference.lm_invoker.schema.datasaur";
// These two lists only feed the exported size tables. infer_key_size asks the crypto functions
// directly, so a name added here is not thereby accepted in a config.
constexpr const char* kContentAlgs[] = {"A128GCM", "A192GCM", "A256GCM",
                                        "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};
constexpr const char* kWrapAlgs[] = {"A128KW", "A192KW", "A256KW",
                                     "A128GCMKW", "A192GCMKW", "A256GCMKW"};

// Takes None as it is and measures the unwrapped text otherwise. The value is returned because a
// validator's result becomes the field's value.
nb::object require_secret(nb::handle, nb::handle value) {
  if (!value.is_none() && nb::len(value.attr("get_secret_value")()) == 0)
    rt::py::raise_value_error("`secret` must not be empty.");
  return nb::borrow(value);
}

// The key is the content key itself with "dir", else the key that wraps a content key.
nb::object infer_key_size(nb::handle self) {
  std::string alg = nb::cast<std::string>(self.attr("alg"));
  std::string enc = nb::cast<std::string>(self.attr("enc"));
  // With the defaults "dir" and "A256GCM" the content key counts, 32 bytes; with "A128KW" the
  // wrapping key counts, 16 bytes, whatever `enc` says.
  size_t size = alg == "dir" ? crypto::jwe_content_key_size(enc) : crypto::jwe_wrap_key_size(alg);
  // A size of zero stands for a name the lookup does not know.
  if (!size)
    rt::py::raise_value_error("Unsupported JWE configuration: alg=" + rt::py::quoted(alg) +
                              ", enc=" + rt::py::quoted(enc) + ".");
  rt::records::private_set(self, "_key_len", nb::int_(size));
  return nb::borrow(self);
}

nb::object key_len(nb::handle self) {
  nb::object v = rt::records::private_get(self, "_key_len");
  return v.is_valid() ? v : nb::none();
}

// N is deduced from the array, so a table follows its list without a separate count.
template <size_t N>
nb::dict size_table(const char* const (&names)[N], size_t (*size)(std::string_view)) {
  nb::dict table;
  for (const char* name : names) table[name] = nb::int_(size(name));
  return table;
}

}  // namespace

#define RAVU_DATASAUR_MEMBER(name, value) {#name, value},

namespace {

void build_schema_module(nb::module_& m) {
  // The macro expands the header's list into name and value pairs, so the Python constants cannot
  // drift from the C++ ones.
  m.attr("Key") = rt::enums::make_constants("Key", kModule, "Defines valid keys in Datasaur.",
                                            {RAVU_DATASAUR_KEYS(RAVU_DATASAUR_MEMBER)});
  m.attr("InputType") = rt::enums::make_constants(
      "InputType", kModule, "Defines valid input types in Datasaur.",
      {RAVU_DATASAUR_INPUT_TYPES(RAVU_DATASAUR_MEMBER)});
  m.attr("JWE_ENCRYPTION_KEY_SIZES") = size_table(kContentAlgs, &crypto::jwe_content_key_size);
  m.attr("JWE_KEY_WRAP_KEY_SIZES") = size_table(kWrapAlgs, &crypto::jwe_wrap_key_size);
  rt::py::module_types(m, {{"JWE_ENCRYPTION_KEY_SIZES", "dict[str, int]"}, {"JWE_KEY_WRAP_KEY_SIZES", "dict[str, int]"}});

  nb::object str = ty::builtin("str");
  rt::records::RecordBuilder b("DatasaurJWEConfig", kModule);
  b.doc("JWE authentication configuration for Datasaur invoker.");
  // Validation errors would otherwise quote the input, secret included.
  b.config("hide_input_in_errors", nb::bool_(true));
  nb::dict secret;
  secret["description"] = "The shared secret for JWE token generation.";
  b.field_info("secret", rt::py::lookup("pydantic.SecretStr"),
               rt::records::field_info(nb::borrow<nb::kwargs>(secret)));
  // The factory gives each config its own dict; one shared default would let claims spread between
  // configs.
  b.field_factory("claims", ty::dict_of(str, ty::any()), ty::builtin("dict"));
  b.field("issuer", str, nb::str("agentkit"));
  nb::dict lifetime;
  lifetime["default"] = 3600;
  // The bound is exclusive: 0 is rejected and 1 is the smallest lifetime.
  lifetime["gt"] = 0;
  b.field_info("expires_in_seconds", ty::builtin("int"),
               rt::records::field_info(nb::borrow<nb::kwargs>(lifetime)));
  // Both algorithms are plain strings, so a misspelt `alg` passes field validation and is only
  // caught by infer_key_size.
  b.field("alg", str, nb::str("dir"));
  b.field("enc", str, nb::str("A256GCM"));
  b.private_attr("_key_len", nb::none());
  b.after("secret", &require_secret);
  // Runs after the fields are validated, so `alg` and `enc` are both set, defaults included, when
  // the size is worked out.
  b.model_after(&infer_key_size, "infer_key_size");
  b.property("key_len", &key_len, "Byte length of the symmetric key for the configured algorithms.");
  rt::py::property_types(b, {{"key_len", "int | None"}});
  m.attr("DatasaurJWEConfig") = b.build();
  rt::py::set_all(m, {"DatasaurJWEConfig", "InputType", "JWE_ENCRYPTION_KEY_SIZES",
                      "JWE_KEY_WRAP_KEY_SIZES", "Key"});
}

}  // namespace

void init_schema_module() {
  nb::module_ m = rt::py::define_module(kModule, "Schemas for Datasaur deployments.");
  // Putting the build off also puts off the pydantic lookup it makes.
  rt::py::defer_module(m, &build_schema_module);
}

#undef RAVU_DATASAUR_MEMBER

}  // namespace inference::lm_invoker::datasaur
