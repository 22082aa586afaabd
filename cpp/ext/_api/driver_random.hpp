// velmor._api: the random-component stage. One pass of the loop works on one Component, whose
// fields the steps fill in this order (each step in its own file):
//
//   resolve_model           driver_random.cpp              SPDE model object, model name, properties
//   write_linear_component  driver_random_linear.cpp       model "linear": data file, linear section
//   index_component         driver_random_index.cpp        size, id, covariate, values, replicate, group
//   write_component_files   driver_random_files.cpp        blocks, covariates/locations/weights/id names
//   read_component_graph    driver_random_graph.cpp        graph models: graph, size, connected parts
//   gather_constraints      driver_random_constraints.cpp  extra constraints, rank deficiency, their file
//   write_component_section driver_random_section.cpp      the ffield section, all_hyper["random"]
//
// Messages name the component and the entry at fault. They are built as Python texts from
// their pieces, so that a name that the user gave reaches the message whatever characters it
// holds (lone surrogates included).
#pragma once

#include "driver.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmor::ext::api {

namespace message_piece {
inline py::object of(const char* text) { return py::str(text); }
inline py::object of(const std::string& text) { return py::str(text); }
inline py::object of(long long number) { return py::str(std::to_string(number)); }
inline py::object of(py::handle object) { return py::str(object); }
}  // namespace message_piece

// The pieces joined as one Python text: C++ texts and numbers as written, objects by str().
template <typename... Pieces>
py::str text(const Pieces&... pieces) {
    py::list parts;
    (parts.append(message_piece::of(pieces)), ...);
    return py::str("").attr("join")(parts);
}

struct Component {
    long long ridx = 0;
    // The component's number among those that are not of model "linear" (from 1): the place of
    // its names in the reference run's random list.
    long long random_pos = 0;
    py::dict r;  // a copy of the caller's dictionary, never the caller's own
    std::string model_name, model_lower;
    py::object model_props;

    // Index vectors.
    py::object id_obj = py::none(), id_values = py::none(), inferred_n = py::none();
    py::object clinear_cov = py::none();
    bool is_clinear = false, is_spde = false, is_z = false, is_iidkd = false;
    // Whether the rows' values are found through the component's ids (every model but the
    // SPDE-like, z and clinear ones, whose id only names the component).
    bool indexed_by_id = false;
    long long z_rows = 0, z_cols = 0;  // the shape of a z component's design matrix Z
    std::vector<std::int64_t> eff_idx;
    py::object location_vals = py::none();  // numpy array
    long long component_n = 0;
    std::vector<std::int64_t> replicate, group;  // empty: none
    long long nrep = 1, ngroup = 1;

    // Latent layout: aug_factor is the model's factor for an augmented model, else 1; the block
    // of one replicate and group is component_n * aug_factor long.
    long long aug_factor = 1;
    long long block() const { return component_n * aug_factor; }

    // Files, in placeholder form, or None.
    py::object file_cov = py::none(), file_loc = py::none(), file_weights = py::none(), file_id_names = py::none();
    py::object file_extraconstr = py::none();

    // Graph and constraints.
    py::object graph = py::none();
    long long cc_n1 = 0, cc_n2 = 0;
    bool force_constr_off = false, has_extraconstr = false;

    // The text form of the component's "id", or of its number when it has none.
    py::str label() const;
};

// Refuses, before anything is written, a label that two components share, or a design column
// and a component of model "linear": the engine reports each effect under its label, and the
// results are collected by label, so that one of the two would hide the other.
void refuse_shared_labels(DriverState& s);

void resolve_model(DriverState& s, Component& c);
void write_linear_component(DriverState& s, Component& c);
void index_component(DriverState& s, Component& c);
void write_component_files(DriverState& s, Component& c);
void read_component_graph(DriverState& s, Component& c);
void gather_constraints(DriverState& s, Component& c);
void write_component_section(DriverState& s, Component& c);

// Whether the component is a Cox model's strata's levels, which the fit adds: its ids are the
// strata's (DriverState::stratum_level_ids), not a column of the data table.
inline bool is_stratum_levels(const DriverState& s, const Component& c) {
    return c.ridx == s.stratum_levels_component;
}

// Small helpers of the stage.
py::object entry(const py::dict& r, const char* key);  // r.get(key), None when absent
py::dict shallow_copy(py::handle mapping);              // a new dictionary with the same entries
// VelmorError("Random component '<label>" + rest), with `cause` as its cause when given.
[[noreturn]] void component_error(const DriverState& s, const Component& c, py::handle rest);
[[noreturn]] void component_error(const DriverState& s, const Component& c, py::handle rest,
                                  py::error_already_set& cause);
// VelmorError(message) raised from `cause`.
[[noreturn]] void raise_error_from(const DriverState& s, py::handle message, py::error_already_set& cause);
// Whether `x` is a sparse matrix (only when the sparse-matrix module is there).
bool is_sparse(const DriverState& s, const py::object& x);
// A covariate named by a column of the data table or given as a vector: a flat float vector of
// one value per predictor row, each non-finite or missing value (masked, None, pandas' NA) 0.0.
// The messages name the component by `label`.
py::object covariate_values(DriverState& s, const py::str& label, const py::object& source);
// Graph models whose constraints follow the graph's connected parts (driver_random_graph.cpp),
// and the connected parts of a graph as its reader gives them ({"n": ..., "nodes": [...]}).
bool adjusts_for_connected_parts(const std::string& model_lower);
// Models whose values are the nodes of a graph, the k-th smallest id on node k.
bool lives_on_graph(const std::string& model_lower);
py::object connected_parts(const py::object& graph);
py::object placeholder(const DriverState& s, const py::object& path);
py::object join(const DriverState& s, const py::object& dir, const py::object& name);
// The reference run's name of this component's file `key`, or None. Whether this run may take
// it is file_name's question (driver.hpp).
py::object reference_name(const DriverState& s, const Component& c, const char* key);
// A column of the data table as floats, non-numbers NaN.
py::object numeric_column(const DriverState& s, const py::object& column);

}  // namespace velmor::ext::api
