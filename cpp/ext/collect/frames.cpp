// The data frames of the collectors, made from whole float64 matrices.
//
// pandas' constructor spends most of a small frame's time on questions that a new float64
// matrix has already answered: the kind of the values and of each label list, the options in
// force, the shape of every argument. For such a matrix it ends by putting the transposed
// matrix into one block over the two axes; FrameMaker makes that block and that frame
// directly, with pandas' own internal constructors, and shares what frames may share: a
// column index made once is given to each frame as a view (a new index over the same labels,
// as pandas' own shallow copies give it), never as the same object.
//
// The parts are pandas' internals. They are used only while the module's `pd` is the pandas
// whose parts they are, while pandas keeps its frames in blocks without copy-on-write (the
// constructor copies otherwise), and only after a frame made from them has been compared with
// one made by the constructor, once per process; in every other case the constructor is
// called as before.
#include "collect.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <optional>

namespace velmor::ext::collect {

struct FrameParts {
    py::object frame_type;     // pandas.DataFrame
    py::object from_mgr;       // DataFrame._from_mgr
    py::object new_block;      // pandas.core.internals.blocks.new_block_2d
    py::object placement;      // pandas._libs.internals.BlockPlacement
    py::object create_mgr;     // pandas.core.internals.managers.create_block_manager_from_blocks
    py::object ensure_index;   // pandas.core.indexes.api.ensure_index
    py::object default_index;  // pandas.core.indexes.api.default_index
    py::object copy_on_write;  // pandas._config.using_copy_on_write
    py::object get_option;     // pandas._config.config._get_option
    py::object string_dtype;   // pandas._config.using_string_dtype
    py::object simple_index;   // pandas.Index._simple_new
    py::object object_array;   // numpy.array, for labels of dtype object
};

namespace {

std::optional<FrameParts> load_parts() {
    std::optional<FrameParts> out;
    guarded([&] {
        FrameParts p;
        p.frame_type = pykit::import("pandas").attr("DataFrame");
        p.from_mgr = p.frame_type.attr("_from_mgr");
        p.new_block = pykit::import("pandas.core.internals.blocks").attr("new_block_2d");
        p.placement = pykit::import("pandas._libs.internals").attr("BlockPlacement");
        p.create_mgr = pykit::import("pandas.core.internals.managers").attr("create_block_manager_from_blocks");
        py::module_ api = pykit::import("pandas.core.indexes.api");
        p.ensure_index = api.attr("ensure_index");
        p.default_index = api.attr("default_index");
        p.copy_on_write = pykit::import("pandas._config").attr("using_copy_on_write");
        p.get_option = pykit::import("pandas._config.config").attr("_get_option");
        p.string_dtype = pykit::import("pandas._config").attr("using_string_dtype");
        p.simple_index = pykit::import("pandas").attr("Index").attr("_simple_new");
        p.object_array = pykit::import("numpy").attr("array");
        out = std::move(p);
    });
    return out;
}

// Whether `labels` is a list of exact texts, whose index holds them as objects.
bool text_labels(py::handle labels) {
    if (!PyList_CheckExact(labels.ptr())) return false;
    for (py::handle label : labels) {
        if (!PyUnicode_CheckExact(label.ptr())) return false;
    }
    return true;
}

// The index of a list of texts as ensure_index makes it when pandas keeps texts as objects.
py::object text_index(const FrameParts& p, py::handle labels) {
    return p.simple_index(p.object_array(labels, py::arg("dtype") = "object"));
}

// `where`: the placement of the block over all columns, or None to make it here.
py::object block_frame(const FrameParts& p, py::handle values, py::handle columns, py::handle index,
                       py::handle where = py::none()) {
    const auto ncols = py::len(columns);
    py::list blocks;
    if (ncols > 0) {
        py::object place = where.is_none() ? p.placement(py::slice(0, static_cast<py::ssize_t>(ncols), 1))
                                           : py::reinterpret_borrow<py::object>(where);
        blocks.append(p.new_block(values.attr("T"), py::arg("placement") = place));
    }
    py::list axes;
    axes.append(columns);
    axes.append(index);
    py::object mgr = p.create_mgr(blocks, axes, py::arg("verify_integrity") = false);
    return p.from_mgr(mgr, py::arg("axes") = mgr.attr("axes"));
}

// Whether frames made from the parts equal the constructor's, in values, labels, the types of
// both axes and the layout of the values.
bool same_as_constructor(const FrameParts& p) {
    bool same = false;
    guarded([&] {
        py::module_ np = pykit::import("numpy");
        py::object values = np.attr("arange")(6.0).attr("reshape")(2, 3);
        py::list names;
        for (const char* n : {"mean", "sd", "0.5quant"}) names.append(n);
        py::list rows;
        for (const char* r : {"a", "b"}) rows.append(r);
        for (bool labelled : {true, false}) {
            py::object index = labelled ? p.ensure_index(rows) : p.default_index(2);
            py::object ours = block_frame(p, values.attr("copy")(), p.ensure_index(names), index);
            py::object theirs = labelled ? p.frame_type(values.attr("copy")(), py::arg("columns") = names, py::arg("index") = rows)
                                         : p.frame_type(values.attr("copy")(), py::arg("columns") = names);
            if (!pykit::truth(ours.attr("equals")(theirs))) return;
            for (const char* axis : {"index", "columns"}) {
                py::object a = ours.attr(axis), b = theirs.attr(axis);
                if (!py::type::of(a).is(py::type::of(b)) || !a.attr("dtype").equal(b.attr("dtype"))) return;
                if (!pykit::truth(a.attr("equals")(b))) return;
            }
            if (!py::type::of(ours.attr("_mgr")).is(py::type::of(theirs.attr("_mgr")))) return;
            if (!pykit::truth(p.string_dtype())) {
                py::object made = text_index(p, names), inferred = p.ensure_index(names);
                if (!py::type::of(made).is(py::type::of(inferred)) || !made.attr("dtype").equal(inferred.attr("dtype"))) return;
                if (!pykit::truth(made.attr("equals")(inferred))) return;
                if (!made.attr("inferred_type").equal(inferred.attr("inferred_type"))) return;
            }
            py::object mine = ours.attr("_mgr").attr("blocks")[py::int_(0)].attr("values");
            py::object other = theirs.attr("_mgr").attr("blocks")[py::int_(0)].attr("values");
            if (!mine.attr("flags").attr("f_contiguous").equal(other.attr("flags").attr("f_contiguous"))) return;
            if (!mine.attr("strides").equal(other.attr("strides"))) return;
        }
        same = true;
    });
    return same;
}

// The parts, when a frame made from them is the constructor's (checked once per process).
// Kept for the life of the process and never destroyed: they outlive the interpreter's
// own teardown of the modules they come from. The check runs Python code, which lets other
// threads run: they wait for its outcome without holding the interpreter.
const FrameParts* checked_parts() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<const FrameParts*> parts;
    return parts
        .call_once_and_store_result([]() -> const FrameParts* {
            auto loaded = load_parts();
            if (!loaded || !same_as_constructor(*loaded)) return nullptr;
            return new FrameParts(std::move(*loaded));
        })
        .get_stored();
}

}  // namespace

FrameMaker::FrameMaker(const pykit::Args& a) : pd_(a.g("pd")) {
    if (pd_.is_none()) return;
    const FrameParts* p = checked_parts();
    if (!p) return;
    py::object frame_type = pd_.attr("DataFrame");
    if (!frame_type.is(p->frame_type)) return;
    if (pykit::truth(p->copy_on_write())) return;
    if (!p->get_option("mode.data_manager", py::arg("silent") = true).equal(py::str("block"))) return;
    parts_ = p;
    texts_as_objects_ = !pykit::truth(p->string_dtype());
}

bool FrameMaker::fast(py::handle values) const {
    if (!parts_ || Py_TYPE(values.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
    auto arr = py::reinterpret_borrow<py::array>(values);
    return arr.ndim() == 2 && arr.dtype().is(py::dtype::of<double>());
}

py::object FrameMaker::operator()(py::handle values, py::handle columns, py::handle index) const {
    py::object DataFrame = pd_.attr("DataFrame");
    if (!fast(values)) {
        if (index.is_none()) return DataFrame(values, py::arg("columns") = columns);
        return DataFrame(values, py::arg("columns") = columns, py::arg("index") = index);
    }
    const auto rows = py::reinterpret_borrow<py::array>(values).shape(0);
    py::object row_index = index.is_none() ? parts_->default_index(rows) : this->index(index);
    py::object column_index = this->index(columns);
    if (py::len(row_index) != static_cast<std::size_t>(rows) ||
        py::len(column_index) != static_cast<std::size_t>(py::reinterpret_borrow<py::array>(values).shape(1))) {
        // Labels that do not fit: the constructor's own error.
        if (index.is_none()) return DataFrame(values, py::arg("columns") = columns);
        return DataFrame(values, py::arg("columns") = columns, py::arg("index") = index);
    }
    return block_frame(*parts_, values, column_index, row_index);
}

py::object FrameMaker::index(py::handle labels) const {
    if (!parts_) return pd_.attr("Index")(labels);
    if (texts_as_objects_ && text_labels(labels)) return text_index(*parts_, labels);
    return parts_->ensure_index(labels);
}

py::object FrameMaker::xy_labels() const {
    py::list xy;
    xy.append("x");
    xy.append("y");
    return index(xy);
}

py::object FrameMaker::xy(py::handle values, py::handle columns) const {
    const auto rows = py::reinterpret_borrow<py::array>(values).shape(0);
    // Every table's block covers both columns: one placement serves them all (pandas never
    // changes a placement; it makes a new one).
    if (!xy_place_) xy_place_ = parts_->placement(py::slice(0, 2, 1));
    return block_frame(*parts_, values, columns.attr("_view")(), parts_->default_index(rows), xy_place_);
}

}  // namespace velmor::ext::collect
