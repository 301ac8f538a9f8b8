#include "inference/component/invoker_component.h"

#include "inference/request_processor/cascade.h"

namespace inference::component {

nb::object trace_component_name(nb::handle self) {
  return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
}

nb::object call_trace_attributes(nb::handle self, nb::handle trace_attributes) {
  nb::object name = self.attr("_get_trace_component_name")();
  return request_processor::stamped(trace_attributes, name);
}

nb::object from_factory(nb::handle cls, const char* factory_path, const char* invoker_key,
                        nb::handle model_id, nb::handle credentials, nb::handle config,
                        nb::handle kwargs) {
  nb::object factory = rt::py::lookup(factory_path);
  nb::object invoker = factory(nb::arg("model_id") = model_id,
                               nb::arg("credentials") = credentials, nb::arg("config") = config);
  nb::dict arguments;
  arguments[invoker_key] = invoker;
  for (auto [key, value] : nb::borrow<nb::dict>(kwargs)) {
    int twice = PyDict_Contains(arguments.ptr(), key.ptr());
    if (twice < 0) throw nb::python_error();
    if (twice) {
      PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument %R",
                   cls.attr("__qualname__").ptr(), key.ptr());
      throw nb::python_error();
    }
    arguments[key] = value;
  }
  PyObject* component = PyObject_Call(cls.ptr(), nb::tuple().ptr(), arguments.ptr());
  if (!component) throw nb::python_error();
  return nb::steal(component);
}

}  // namespace inference::component
