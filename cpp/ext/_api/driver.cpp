// velmor._api: the model driver _core. Only its call interface stands so far: it binds the
// driver's 27 keywords with their kinds and then refuses to run, so that no call can return
// a result that was not computed.
#include "api.hpp"

namespace velmor::ext::api {

namespace {

using pykit::kwarg;

py::object core(pykit::Args& a) {
    raise_velmor_error(a,
                       "The model driver (_core) is not built in this version of velmor: velmor(...) checks its "
                       "inputs but cannot run a fit yet.");
}

}  // namespace

void register_driver(pykit::Module& m) {
    py::object none = py::none();
    auto any = [](const char* name, const char* annotation) {
        return kwarg(name).annotate(py::str(annotation)) = py::none();
    };
    py::list quantiles;
    for (double q : {0.025, 0.5, 0.975}) quantiles.append(q);
    pykit::Signature sig{
        kwarg("model").dict().annotate(py::str("Dict[str, Any]")),
        kwarg("family").annotate(py::str("Union[str, List[str]]")),
        any("data", "Union[Dict[str, Any], 'pd.DataFrame', None]"),
        kwarg("quantiles").list().annotate(py::str("List[float]")) = quantiles,
        any("E", "Optional[Any]"),
        any("offset", "Optional[Any]"),
        any("scale", "Optional[Any]"),
        any("weights", "Optional[Any]"),
        any("Ntrials", "Optional[Any]"),
        any("strata", "Optional[Any]"),
        any("lp_scale", "Optional[Any]"),
        any("link_covariates", "Optional[Any]"),
        kwarg("verbose").flag().annotate(py::str("bool")) = false,
        any("lincomb", "Optional[Any]"),
        any("selection", "Optional[Any]"),
        kwarg("control").dict().none_ok().annotate(py::str("Optional[Dict[str, Any]]")) = none,
        kwarg("keld_call").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("keld_arg").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("num_threads").annotate(py::str("Union[str, int]")) = py::str("0:1"),
        kwarg("keep").flag().annotate(py::str("bool")) = false,
        kwarg("working_directory").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("silent").annotate(py::str("Union[int, bool]")) = 0,
        kwarg("keld_mode").str().annotate(py::str("str")) = py::str("compact"),
        kwarg("debug").flag().annotate(py::str("bool")) = false,
        kwarg("reuse_filenames_from").str().none_ok().annotate(py::str("Optional[str]")) = none,
        kwarg("dry_run").flag().annotate(py::str("bool")) = false,
        kwarg("collect_results").flag().annotate(py::str("bool")) = true,
    };
    m.def("_core", sig.returns(py::str("VelmorResult")), core,
          "The model assembly and engine run driver (not built yet: raises VelmorError).");
}

}  // namespace velmor::ext::api
