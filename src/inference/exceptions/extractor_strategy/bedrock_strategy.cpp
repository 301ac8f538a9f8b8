// ravu_inference.exceptions.extractor_strategy.bedrock_strategy: errors of the AWS SDK
// when calling Bedrock.
#include "inference/exceptions/extractor_strategy/strategy.h"
#include "inference/exceptions/extractor_strategy/tables.h"
#include "inference/exceptions/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::exceptions::strategy {
namespace {

// Defines the Python strategy class that classifies exceptions of the AWS SDK raised while calling
// Bedrock. It supplies a table of exception class names, a table of message patterns, its own
// status table and a reader for the status, while the inherited stages do the matching. No hook
// for a provider error type is given, so the message is the first stage that can decide, followed
// by status and then class name. The shared base class has to be built before the init function
// runs.
constexpr const char* kModule = "ravu_inference.exceptions.extractor_strategy.bedrock_strategy";

// AWS service errors carry the status in their response map, under
// "ResponseMetadata" -> "HTTPStatusCode"; any other shape gives none.
nb::object extract_status_code(nb::handle, nb::handle error) {
  // An error without `response` walks through empty dicts and ends in None. A `response` that is
  // present but None, or not a mapping, fails at `get` instead, and the handler turns that into
  // None as well.
  try {
    nb::object response = read_attr(error, "response", nb::dict());
    nb::object metadata = response.attr("get")("ResponseMetadata", nb::dict());
    return metadata.attr("get")("HTTPStatusCode");
  } catch (nb::python_error& e) {
    // Exceptions outside `Exception`, such as KeyboardInterrupt or a task's cancellation, must get
    // through; swallowing them here would keep a stopped call running.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

// Joins adjacent string literals, so the argument must itself be a literal. BOTO("SSLError") gives
// "botocore.exceptions.SSLError", the module-dot-name form that the base's `exception_name`
// builds; a key in another form would not be found.
#define BOTO(name) "botocore.exceptions." name

// A row whose class our Bedrock client raises too, under the same name.
constexpr Row ours(const char* key, Kind kind) { return {key, kind, Factory::Class, true}; }

}  // namespace

void init_bedrock_strategy() {
  nb::module_ m = rt::py::define_module(kModule, "Classifies errors of the AWS SDK calling Bedrock.");
  constexpr Kind args = Kind::ProviderInvalidArgs, auth = Kind::ProviderAuth,
                 internal = Kind::ProviderInternal, connection = Kind::APIConnection;
  // The lookup is by the exact class name, so a subclass does not inherit its parent's row.
  // `ClientError` has no row: such an error is resolved by its message or its status, or not at
  // all. Client-side errors without a response get here when no pattern matches, for example
  // `ReadTimeoutError`, which becomes APITimeout.
  nb::dict exceptions = text_table({
      {BOTO("AliasConflictParameterError"), args}, {BOTO("ApiVersionNotFoundError"), args},
      {BOTO("BaseEndpointResolverError"), args}, {BOTO("ConfigNotFound"), args},
      {BOTO("ConfigParseError"), args}, {BOTO("DataNotFoundError"), args},
      {BOTO("EndpointVariantError"), args}, {BOTO("InvalidChecksumConfigError"), args},
      {BOTO("InvalidConfigError"), args}, {BOTO("InvalidDefaultsMode"), args},
      {BOTO("InvalidDNSNameError"), args}, {BOTO("InvalidEndpointConfigurationError"), args},
      {BOTO("InvalidEndpointDiscoveryConfigurationError"), args},
      {BOTO("InvalidHostLabelError"), args}, {BOTO("InvalidMaxRetryAttemptsError"), args},
      {BOTO("InvalidProxiesConfigError"), args}, ours(BOTO("InvalidRegionError"), args),
      {BOTO("InvalidRetryConfigurationError"), args}, {BOTO("InvalidRetryModeError"), args},
      {BOTO("InvalidS3AddressingStyleError"), args},
      {BOTO("InvalidS3UsEast1RegionalEndpointConfigError"), args},
      {BOTO("InvalidSTSRegionalEndpointsConfigError"), args},
      {BOTO("MissingParametersError"), args}, ours(BOTO("NoRegionError"), args),
      ours(BOTO("ParamValidationError"), args), {BOTO("ProfileNotFound"), args},
      {BOTO("RangeError"), args}, {BOTO("UnknownEndpointError"), args},
      {BOTO("UnknownFIPSEndpointError"), args}, {BOTO("UnknownKeyError"), args},
      {BOTO("UnknownParameterError"), args}, {BOTO("UnknownRegionError"), args},
      ours(BOTO("UnknownServiceError"), args), {BOTO("UnknownServiceStyle"), args},
      {BOTO("ValidationError"), args},
      {BOTO("CredentialRetrievalError"), auth}, {BOTO("NoAuthTokenError"), auth},
      ours(BOTO("NoCredentialsError"), auth), ours(BOTO("PartialCredentialsError"), auth),
      {BOTO("SSOError"), auth}, {BOTO("SSOTokenLoadError"), auth},
      {BOTO("TokenRetrievalError"), auth}, {BOTO("UnauthorizedSSOTokenError"), auth},
      {BOTO("UnknownCredentialError"), auth},
      {BOTO("CapacityNotAvailableError"), Kind::ProviderRateLimit},
      ours(BOTO("ConnectTimeoutError"), Kind::APITimeout), ours(BOTO("ReadTimeoutError"), Kind::APITimeout),
      // A connection that fails or closes is a connection error, as for every provider.
      ours(BOTO("ConnectionClosedError"), connection), ours(BOTO("ConnectionError"), connection),
      ours(BOTO("EndpointConnectionError"), connection), {BOTO("EndpointProviderError"), internal},
      {BOTO("EndpointResolutionError"), internal}, {BOTO("InvalidIMDSEndpointError"), internal},
      {BOTO("InvalidIMDSEndpointModeError"), internal}, {BOTO("MetadataRetrievalError"), internal},
      {BOTO("MissingServiceIdError"), internal}, ours(BOTO("ProxyConnectionError"), connection),
      ours(BOTO("ResponseStreamingError"), internal), ours(BOTO("SSLError"), connection),
      {BOTO("StubAssertionError"), internal}, {BOTO("StubResponseError"), internal},
      {BOTO("UndefinedModelAttributeError"), internal},
      {BOTO("UnknownEndpointResolutionBuiltInName"), internal},
      {BOTO("UnStubbedResponseError"), internal},
      {BOTO("UnsupportedServiceProtocolsError"), internal}, {BOTO("WaiterConfigError"), internal},
      {BOTO("WaiterError"), internal},
  }, "bedrock");
  // These run before the status table. "The provided model identifier is invalid" with status 400
  // becomes ModelNotFound and "expected maxLength: 50000, actual: 60000" becomes ContextOverflow,
  // where 400 alone would give ProviderInvalidArgs for both.
  nb::dict patterns = text_table({
      {R"re(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)re", Kind::ContextOverflow},
      {R"re(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)re", Kind::ContextOverflow},
      {R"re(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)re",
       Kind::ModelNotFound},
  });
  m.attr("BEDROCK_EXCEPTION_MAPPING") = exceptions;
  m.attr("BEDROCK_MESSAGE_PATTERN_MAPPING") = patterns;
  rt::py::module_types(m, {{"BEDROCK_EXCEPTION_MAPPING", kTextTable},
                           {"BEDROCK_MESSAGE_PATTERN_MAPPING", kTextTable}});

  rt::py::ClassBuilder b("BedrockExtractionStrategy", kModule);
  b.doc("Classifies AWS SDK errors by message, the response's HTTP status and class name.");
  b.base(base_strategy());
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  // Replaces the inherited status table as a whole rather than adding to it. 404 means
  // ProviderInvalidArgs here and ModelNotFound in the base; 503 means ProviderInternal instead of
  // ProviderOverloaded. A status without a row, such as 422, falls through to the class name, even
  // though the base table has an entry for it.
  b.attr("status_code_mapping",
         status_table({{400, Kind::ProviderInvalidArgs}, {401, Kind::ProviderAuth},
                       {403, Kind::ProviderAuth}, {404, Kind::ProviderInvalidArgs},
                       {429, Kind::ProviderRateLimit}, {500, Kind::ProviderInternal},
                       {503, Kind::ProviderInternal}}));
  b.method("_extract_status_code", &extract_status_code, nb::arg("self"), nb::arg("error").none());
  // Has to follow the `method` calls and precede `build`: it types just the hooks it finds in the
  // builder's namespace.
  annotate_members(b);
  m.attr("BedrockExtractionStrategy") = b.build();
}

}  // namespace inference::exceptions::strategy
