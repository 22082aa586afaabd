// velmor._api: the model driver's working record and its stages.
//
// One call of _core is one run over one DriverState. The stages fill the record in a fixed
// order and each appends its sections to Model.ini, so the order of the calls in run_driver
// (driver.cpp) is the order of the sections in the file:
//
//   prepare_inputs            data table, model, control tree, families, predictor sizes
//   build_fixed_design        the fixed-effect design matrix X and its column names; a Cox
//                             model's intercept and its strata's levels
//   write_problem             the run directory and the problem section; the strata's levels
//                             join the random components
//   write_likelihood_data     one data section per family
//   write_offsets             the offset file
//   write_predictor           the predictor section
//   write_fixed_effects       one linear section per design column (X's, then the strata's
//                             factor's); all_hyper
//   write_random_components   one section per random component (driver_random.cpp)
//   write_closing_sections    keld, mode, expert, lincomb, update, lp_scale, pardiso, numa, ...
//   set_engine_environment    KELD_ variables, the controlled variables, the environment file
//   run_engine                locator, dry-run result, command line, engine run, log
//   assemble_result           timing, collection, the VelmorResult
//
// Every value here is a Python object owned by the record; module-level names are looked up
// through `a` when a stage runs.
#pragma once

#include "api.hpp"

#include "velmor/core/design/design.hpp"

#include <optional>

namespace velmor::ext::api {

struct DriverState {
    explicit DriverState(const pykit::Args& args) : a(args) {}
    const pykit::Args& a;

    // The call's keywords; model, keld_call and working_directory are rebound by the stages.
    py::object model, family, data, quantiles, E, offset, scale, weights, Ntrials, strata, lp_scale,
        link_covariates, lincomb, selection, control, keld_call, keld_arg, num_threads, working_directory, silent,
        keld_mode, reuse_filenames_from;
    bool verbose = false, keep = false, debug = false, dry_run = false, collect_results = true;

    // Input preparation.
    double t0 = 0.0;
    py::object df, working_directory_resolved, reference_path, reference_names, control_resolved;
    py::object data_dir_abs = py::none();
    py::object fams, E_override = py::none();
    // A Cox model (its first family "coxph", converted to a Poisson one), and whether its hazard
    // is replicated by strata.
    bool cox = false, stratified = false;
    long long n_family = 0;
    py::object A = py::none();
    long long m = 0, n = 0;
    py::object response = py::none(), y = py::none();
    long long NData = 0;

    // Fixed-effect design: the dense design matrix X of the model's terms and its column labels.
    // A Cox model's strata's levels (driver_design.cpp), those of the strata 2..K, are a random
    // component: stratum_levels is its specification (an iid of fixed precision, the prior of
    // fixed effects), which write_problem appends to the random components as number
    // stratum_levels_component, and stratum_level_ids each row's id (its stratum's number, NaN
    // in the first stratum). Where the prior of fixed effects is not one that such a component
    // has, the levels are a factor among the fixed effects instead, whose columns are written
    // from the rows they hold: stratum_labels[k] is the column of the stratum whose rows are
    // stratum_rows' level k + 1, level 0 (the first stratum) being the reference.
    py::object X, fixed_cols;
    py::object stratum_levels = py::none(), stratum_level_ids = py::none();
    long long stratum_levels_component = 0;
    py::list stratum_labels;
    velmor::design::LevelRows stratum_rows;

    // Run directory and problem section. keld_dir stays None until the directory exists.
    py::object random_specs, keld_dir = py::none(), data_dir, results_dir, file_ini, compute, compute_user_keys;
    // The predictor section's settings, its references to the data table resolved.
    py::object predictor_spec;

    // Offsets, fixed effects and what the random components share.
    py::object offset_path, all_hyper, random_refs;
    long long linear_count = 0;

    // The reference run's names, each list read against what it names (driver_names.cpp): the
    // files of design columns, of components of model "linear", of the other components (in
    // random_refs); and the default names of this run's files, which no offered name may take.
    py::object design_refs = py::list(), linear_refs = py::list();
    py::set reserved_names;

    // Engine environment and run. env_saved stays None until this run holds its share of the
    // controlled variables (driver_engine.cpp).
    py::object env_saved = py::none(), env_file = py::none();
    double t1 = 0.0, t2 = 0.0, t3 = 0.0;
    py::object call_str = py::str(""), logfile = py::none();

    // Collection. keep_after_collection keeps the run directory of a run whose results could
    // not be collected, so that its log and whatever the engine wrote can be looked at.
    py::object results_dict = py::none(), collector_error = py::none();
    bool keep_after_collection = false;

    py::object g(const char* name) const { return a.g(name); }
    template <typename... T>
    py::object call(const char* name, T&&... args) const {
        return a.g(name)(std::forward<T>(args)...);
    }
};

// The stages, in run order.
void prepare_inputs(DriverState& s);           // driver_input.cpp
void build_fixed_design(DriverState& s);       // driver_design.cpp
void write_problem(DriverState& s);            // driver_problem.cpp
void write_likelihood_data(DriverState& s);    // driver_likelihood.cpp
void write_offsets(DriverState& s);            // driver_offsets.cpp
void write_predictor(DriverState& s);          // driver_predictor.cpp
void write_fixed_effects(DriverState& s);      // driver_fixed.cpp
void write_random_components(DriverState& s);  // driver_random.cpp
void write_closing_sections(DriverState& s);   // driver_sections.cpp
void set_engine_environment(DriverState& s);   // driver_engine.cpp
// Gives back this run's share of the controlled variables; the last run restores them.
void leave_engine_environment(DriverState& s);  // driver_engine.cpp
// Installs, once per process, the fork handler that gives a child its own run environment.
void watch_forks_for_run_environment(pykit::Module& m);  // driver_engine.cpp
// Returns the dry-run result, or None after a successful engine run.
py::object run_engine(DriverState& s);         // driver_engine.cpp
py::object assemble_result(DriverState& s);    // driver_result.cpp
// The run-arguments dictionary of the result (also the dry run's).
py::dict run_arguments(const DriverState& s);  // driver_result.cpp

// The predictor section's settings with the cross vector resolved against the data table;
// write_problem calls it before the run directory exists (driver_predictor.cpp).
void prepare_predictor(DriverState& s);

// The names of the run's data files (driver_names.cpp). plan_file_names runs once, after the
// run directory exists and before the first data file is written.
void plan_file_names(DriverState& s);
// Whether the reference's name `offered` may name a file of this run: a plain file name that no
// file of the run holds and that is no other file's default name.
bool reusable_name(const DriverState& s, const py::object& offered);
// `offered` when it may name the file whose default name is `own_default`, else `own_default`.
py::object file_name(const DriverState& s, const py::object& offered, const py::object& own_default);
// Entry `index` of a list of reference names, or None past its end or for an empty name.
py::object reference_at(const py::object& names, long long index);
// The reference's likelihood-file names that this run may take.
py::dict reusable_data_names(const DriverState& s);

// Helpers shared by the stages (driver.cpp).
double now(const DriverState& s);
// The number of design columns, X's and the strata's factor's, and their labels in that order:
// one linear section each, numbered from 1 in this order.
long long design_column_count(const DriverState& s);
py::list design_labels(const DriverState& s);
// `path` with every occurrence of `data_dir_abs` replaced by "$kelddatadir".
py::object mask_data_dir(const DriverState& s, const py::object& path);
// dict.get of a mapping that may be None or absent.
py::object get_or(const py::object& mapping, const char* key, py::object fallback);
// The label under which the engine reports an effect: `kind` ("fixed.effect", "random.effect")
// followed by `number` in ten zero-padded digits.
py::str result_label(const char* kind, long long number);
// The two-column table (row number from 0, value) of a vector of values, as float64. It is
// built column-major: the matrix file stores it column by column, and the writer then takes
// each column as one run of memory.
py::object row_value_table(const DriverState& s, const py::object& values);
// `values` as numbers the engine reads: an array of booleans, integers or floats as it is given;
// numbers held as objects (a list or array of Python numbers, a column of type object) as the
// array of their own type. None for texts, for objects that are not all numbers, and for a
// value that is no array.
py::object numbers_in(const DriverState& s, const py::object& values);
// Refuses a name that Model.ini, which holds UTF-8 text, cannot carry (a text with a lone
// surrogate, as names read from disk may hold): VelmorError "<what><name!r> cannot be ...".
void require_model_ini_text(const DriverState& s, py::handle name, py::handle what);

}  // namespace velmor::ext::api
