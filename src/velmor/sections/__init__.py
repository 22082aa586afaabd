"""Writers of the engine's model description `Model.ini` and its matrix files.

Each section writer takes keywords only and appends one section to the file named by `file`
(`keld_problem_section`, which comes first, creates the file). The format, every key and the
layout of every data file are described in docs/engine-input.md. Values are spelled by
`_native.encode_value` and `_native.encode_path` only; this module decides which keys a section
holds and turns nested settings into keys.
"""

import errno
import io
import os

from . import _native

__all__ = [
    "keld_secsep",
    "keld_problem_section",
    "keld_data_section",
    "keld_predictor_section",
    "keld_ffield_section",
    "keld_linear_section",
    "keld_lp_scale_section",
    "keld_keld_section",
    "keld_mode_section",
    "keld_expert_section",
    "keld_lincomb_section",
    "keld_update_section",
    "keld_pardiso_section",
    "keld_stiles_section",
    "keld_taucs_section",
    "keld_numa_section",
    "keld_write_trellan_file",
    "keld_copy_file_for_section",
    "keld_copy_dir_for_section_spde",
    "keld_version",
    "keld_os_type",
    "keld_model_properties",
    "write_id_names_file",
]

FORMAT_VERSION = 1
DATA_PLACEHOLDER = "$kelddatadir"

# Models whose component carries a graph.
_GRAPH_MODELS = frozenset({"besag", "bym", "bym2", "besagproper", "besagproper2", "besag2"})

# Entries of a random component that the driver has already turned into files or keys.
_CONSUMED_COMPONENT_KEYS = frozenset(
    {
        "id", "model", "hyper", "initial", "fixed", "prior", "param", "n", "covariate", "values",
        "replicate", "group", "ngroup", "nrep", "weights", "id_names", "extraconstr", "graph",
        "control_group", "constr",
    }
)
# Entries of a random component that hold a path prefix rather than a value.
_PREFIX_KEYS = frozenset({"spde.prefix", "spde2.prefix", "spde3.prefix"})

# Fields of a hyperparameter record that hold the transforms; written only when they are texts.
_TRANSFORM_FIELDS = frozenset({"to_theta", "from_theta", "to.theta", "from.theta"})


# -------------------------------------------------------------------------------------------
# Building one section


def _is_sparse(value):
    return hasattr(value, "tocoo") and hasattr(value, "nnz")


def _is_array(value):
    return type(value).__module__ == "numpy" and hasattr(value, "ndim")


class _Section:
    """The key lines of one section, in order, and where its files and paths live."""

    def __init__(self, name, kind, *, home, data_dir=None):
        self.name = name
        self.home = home  # the run's data directory, as the problem section names it
        self.data_dir = data_dir  # where this section writes the matrix files of its values
        self.lines = []
        self.own = set()
        self.add("type", kind)

    # -- keys of the writer itself

    def add(self, key, value):
        """A key of the writer; None leaves it out."""
        self.own.add(key)
        if value is not None:
            self._line(key, value)

    def add_path(self, key, path, *, must_exist=True):
        self.own.add(key)
        if path is not None:
            self.lines.append((key, self._path_text(key, path, must_exist)))

    def reserve(self, *keys):
        """Keys that no user entry may take, even when the writer leaves them out."""
        self.own.update(keys)

    # -- entries of user dictionaries

    def add_entries(self, entries, *, skip=(), what="settings"):
        if entries is None:
            return
        if not isinstance(entries, dict):
            raise TypeError(f"{self.name}: {what} must be a dictionary, got {type(entries).__name__}")
        for key, value in entries.items():
            if isinstance(key, str) and (key.startswith("__") or key in skip):
                continue
            key = self._user_key(key)
            if key in self.own:
                raise ValueError(f"{self.name}: the entry '{key}' clashes with a key that this section sets itself")
            self.put(key, value)

    def put(self, key, value):
        """Writes `value` under `key` by the rules for user values (docs/engine-input.md, 1.2)."""
        if value is None:
            return
        if isinstance(value, dict):
            for sub, item in value.items():
                if isinstance(sub, str) and sub.startswith("__"):
                    continue
                self.put(f"{key}.{self._user_key(sub)}", item)
            return
        if isinstance(value, (list, tuple)) and value:
            if all(isinstance(item, dict) for item in value):
                for k, record in enumerate(value):
                    self._record(f"{key}{k}", record)
                return
            if all(isinstance(item, (list, tuple)) or (_is_array(item) and item.ndim == 1) for item in value):
                for k, item in enumerate(value):
                    self.put(f"{key}{k}", item)
                return
        if _is_sparse(value) or (_is_array(value) and value.ndim >= 2):
            self._matrix(key, value)
            return
        if hasattr(value, "to_numpy") and not _is_array(value):  # pandas objects
            self.put(key, value.to_numpy())
            return
        self._line(key, value)

    def _record(self, prefix, record):
        for field, value in record.items():
            if isinstance(field, str) and field in _TRANSFORM_FIELDS and not isinstance(value, str):
                continue
            if isinstance(field, str) and field.startswith("__"):
                continue
            self.put(f"{prefix}.{self._user_key(field)}", value)

    def _matrix(self, key, value):
        if self.data_dir is None:
            raise TypeError(f"{self.name}: '{key}' is a matrix, and this section has no data directory to write it to")
        path = os.path.join(self.data_dir, f"{self.name}-{key}.dat")
        _native.write_trellan(value, path)
        self.lines.append((key, self._path_text(key, path, True)))

    def _line(self, key, value):
        try:
            text = _native.encode_value(value)
        except TypeError as exc:
            raise TypeError(f"{self.name}: cannot write the entry '{key}': {exc}") from None
        self.lines.append((key, text))

    def _user_key(self, key):
        if not isinstance(key, str):
            raise ValueError(f"{self.name}: setting names must be text, got {key!r}")
        if not _native.is_valid_key(key):
            raise ValueError(
                f"{self.name}: the setting name {key!r} cannot be a key of Model.ini "
                "(keys are made of letters, digits, '_', '.' and '-')"
            )
        return key

    def _path_text(self, key, path, must_exist):
        path = os.fspath(path)
        if not isinstance(path, str):
            raise TypeError(f"{self.name}: the path of '{key}' must be text")
        prefix = DATA_PLACEHOLDER + "/"
        if path.startswith(prefix):
            rel = path[len(prefix):]
            actual = os.path.join(self.home, rel)
        elif os.path.isabs(path):
            actual = path
            rel = _inside(path, self.home)
        else:
            # A bare name (a reference run's file name) lies in the data directory.
            rel = path
            actual = os.path.join(self.home, path)
        text = prefix + rel if rel is not None else path
        text = _native.encode_path(text)
        if must_exist and not os.path.isfile(actual):
            raise FileNotFoundError(
                errno.ENOENT, f"{self.name}: the file named by '{key}' does not exist", actual
            )
        return text

    def text(self):
        return _native.render_section(self.name, self.lines)


def _inside(path, directory):
    """`path` relative to `directory` when it lies inside it (with '/' separators), else None."""
    path = os.path.abspath(path)
    directory = os.path.abspath(directory)
    try:
        if os.path.commonpath([path, directory]) != directory or path == directory:
            return None
    except ValueError:
        return None
    return os.path.relpath(path, directory).replace(os.sep, "/")


# The Model.ini that a writer of this module read last: (path, the file's state when it was
# read, the data directory of its problem section), the state kept up to date by this module's
# own appends. A writer whose file is that path, unchanged since but for those appends, takes
# the data directory from here: one status call instead of reading the problem section again.
# Any other path, or a file changed in any other way, is read. Appends never change what the
# problem section names: it is the file's first section, and its first data_dir line counts.
_last_read = None


def _file_state(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _problem_data_dir(file):
    """The data directory named by the problem section of `file`, as an absolute path."""
    known = _last_read
    state = None
    if type(file) is str:
        try:
            state = _file_state(os.stat(file))
        except (OSError, ValueError):
            state = None
        if state is not None and known is not None and known[0] == file and known[1] == state:
            return known[2]
    home = _read_problem_data_dir(file)
    if state is not None:
        _remember(file, state, home)
    return home


def _remember(file, state, home):
    global _last_read
    _last_read = (file, state, home)


def _read_problem_data_dir(file):
    try:
        # Read through one descriptor, then as the text file it is.
        with io.TextIOWrapper(io.BytesIO(_native.read_model_ini(file)), encoding="utf-8") as fh:
            for line in fh:
                line = line.strip()
                if not line:
                    break
                key, sep, value = line.partition("=")
                if sep and key.strip() == "data_dir":
                    value = value.strip()
                    if value.startswith('"'):
                        break  # paths are never quoted; this file was not written here
                    return os.path.join(os.path.dirname(os.path.abspath(file)), value)
    except FileNotFoundError:
        raise FileNotFoundError(
            errno.ENOENT, "Model.ini does not exist yet; the problem section must be written first", file
        ) from None
    raise ValueError(f"{file}: no problem section with a data_dir; the problem section must be written first")


def _append(file, section):
    before, after = _native.append_to_model_ini(file, section.text())
    known = _last_read
    if known is not None and known[0] == file and known[1] == before:
        _remember(file, after, known[2])


def _section(file, name, kind, data_dir=None):
    home = _problem_data_dir(file)
    return _Section(name, kind, home=home, data_dir=home if data_dir is None else data_dir)


def _component_section_name(results_dir):
    name = results_dir if isinstance(results_dir, str) else None
    if name is None or not _native.is_valid_key(name) or name == "Predictor" or name.startswith("KELD."):
        raise ValueError(
            f"results_dir {results_dir!r} cannot name a component section "
            "(letters, digits, '_', '.' and '-', and neither 'Predictor' nor a name beginning with 'KELD.')"
        )
    return name


def _count(value, name, minimum):
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        try:
            as_int = int(value)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be an integer, got {value!r}") from None
        if as_int != value:
            raise ValueError(f"{name} must be a whole number, got {value!r}")
        value = as_int
    value = int(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return value


def _label_text(label, name):
    if isinstance(label, str):
        return label
    if isinstance(label, (int, float)) and not isinstance(label, bool):
        return str(label)
    raise TypeError(f"{name} must be text, got {type(label).__name__}")


# -------------------------------------------------------------------------------------------
# The sections


def keld_secsep(name):
    """The header line of the section `name` ("!name!"), without its line end."""
    return _native.render_section(name, []).splitlines()[0]


def keld_problem_section(
    *,
    file,
    data_dir,
    result_dir,
    hyperpar=True,
    return_marginals=True,
    return_marginals_predictor=False,
    dic=False,
    cpo=False,
    gcpo=None,
    po=False,
    mlik=False,
    quantiles=(0.025, 0.5, 0.975),
    smtp="default",
    q=False,
    openmp_strategy="default",
    graph=False,
    config=False,
    likelihood_info=None,
    internal_opt=None,
    save_memory=None,
):
    """Create `file` with the problem section, the first section of Model.ini."""
    home = os.path.dirname(os.path.abspath(file))
    s = _Section("KELD.Problem", "problem", home=os.path.abspath(data_dir), data_dir=data_dir)
    s.add("format", FORMAT_VERSION)
    for key, path in (("data_dir", data_dir), ("result_dir", result_dir)):
        rel = _inside(path, home)
        s.own.add(key)
        s.lines.append((key, _native.encode_path(rel if rel is not None else os.path.abspath(path))))
    for key, flag in (
        ("hyperpar", hyperpar),
        ("return_marginals", return_marginals),
        ("return_marginals_predictor", return_marginals_predictor),
        ("dic", dic),
        ("cpo", cpo),
        ("po", po),
        ("mlik", mlik),
        ("q", q),
        ("graph", graph),
    ):
        s.add(key, bool(flag))
    s.add("quantiles", _probabilities(quantiles))
    s.add("smtp", smtp)
    s.add("openmp_strategy", openmp_strategy)
    s.reserve("config")
    s.put("config", config)
    for key, flag in (("likelihood_info", likelihood_info), ("internal_opt", internal_opt), ("save_memory", save_memory)):
        s.add(key, None if flag is None else bool(flag))
    s.reserve("gcpo")
    if gcpo is not None:
        if not isinstance(gcpo, dict):
            raise TypeError(f"gcpo must be a dictionary, got {type(gcpo).__name__}")
        s.put("gcpo", gcpo)
    text = s.text()
    _remember(None, None, None)  # a file written anew is read anew, whatever its state says
    with open(file, "w", encoding="utf-8", newline="\n") as fh:
        fh.write(text)


def _probabilities(quantiles):
    values = []
    for q in quantiles if quantiles is not None else ():
        try:
            v = float(q)
        except (TypeError, ValueError):
            raise TypeError(f"quantiles must be numbers, got {q!r}") from None
        if not 0.0 < v < 1.0:
            raise ValueError(f"quantiles must lie strictly between 0 and 1, got {q!r}")
        values.append(v)
    return values


def keld_data_section(
    *,
    file,
    family,
    file_data,
    file_weights=None,
    file_attr=None,
    file_lp_scale=None,
    control=None,
    i_family="1",
    link_covariates=None,
    data_dir=None,
):
    """Append the data section of likelihood number `i_family`."""
    number = str(i_family)
    if not number.isdigit() or not number.isascii():
        raise ValueError(f"i_family must be a likelihood number such as '1', got {i_family!r}")
    s = _section(file, f"KELD.Data{number}", "data", data_dir)
    s.add("likelihood", _label_text(family, "family"))
    s.add_path("filename", file_data)
    s.add_path("attributes", file_attr)
    s.add_path("weights", file_weights)
    s.add_path("lpscale", file_lp_scale)
    s.reserve("link_covariates")
    s.put("link_covariates", link_covariates)
    s.add_entries(control, what="the likelihood's control")
    _append(file, s)


def keld_predictor_section(
    *, file, n, m=0, predictor_spec=None, file_offset=None, data_dir=None, file_link_fitted_values=None
):
    """Append the predictor section."""
    spec = {} if predictor_spec is None else predictor_spec
    if not isinstance(spec, dict):
        raise TypeError(f"predictor_spec must be a dictionary, got {type(spec).__name__}")
    n = _count(n, "n", 0)
    m = _count(m or 0, "m", 0)
    s = _section(file, "Predictor", "predictor", data_dir)
    s.add("n", n)
    s.add("m", m)
    s.add_path("offset", file_offset)
    s.reserve("A")
    A = spec.get("A")
    if A is not None:
        if not _is_sparse(A):
            import numpy as np

            A = np.asarray(A)
        shape = tuple(A.shape)
        if shape != (m, n):
            raise ValueError(f"the observation matrix A has shape {shape}; the predictor has m={m} and n={n}")
        s._matrix("A", A)
    s.add_path("link_fitted_values", file_link_fitted_values)
    if "compute" in spec and spec["compute"] is not None:
        s.add("compute", bool(spec["compute"]))
    s.reserve("compute")
    # The link vector reaches the engine through the link file.
    s.add_entries(spec, skip=("A", "compute", "link"), what="predictor_spec")
    _append(file, s)


def keld_linear_section(*, file, file_fixed, label, results_dir, control_fixed=None, only_hyperparam=False):
    """Append a linear section (a design column or a component of model linear).

    Returns the effect's prior as a dictionary {"label", "mean", "prec"}.
    """
    control = {} if control_fixed is None else control_fixed
    if not isinstance(control, dict):
        raise TypeError(f"control_fixed must be a dictionary, got {type(control).__name__}")
    label = _label_text(label, "label")
    s = _section(file, _component_section_name(results_dir), "linear")
    s.add("label", label)
    s.add_path("covariates", file_fixed)
    mean, prec = _fixed_prior(control, label)
    s.add("mean", mean)
    s.add("precision", prec)
    for key in ("compute", "cdf", "quantiles"):
        s.reserve(key)
        s.put(key, control.get(key))
    s.add("only_hyperparam", bool(only_hyperparam))
    _append(file, s)
    return {"label": label, "mean": mean, "prec": prec}


def _fixed_prior(control, label):
    if label == "(Intercept)":
        keys = (("mean_intercept", 0.0), ("prec_intercept", 0.0))
    else:
        keys = (("mean", 0.0), ("prec", 0.001))
    out = []
    for key, default in keys:
        value = control.get(key)
        if value is None:
            value = control.get(key.replace("_", "."))
        if isinstance(value, dict):
            value = value.get(label, value.get("default"))
        if value is None:
            value = default
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"control_fixed '{key}' must be a number, got {value!r}") from None
        out.append(value)
    mean, prec = out
    if not (mean == mean and abs(mean) != float("inf")) or not (prec >= 0.0 and prec != float("inf")):
        raise ValueError(f"the prior of '{label}' needs a finite mean and a finite precision >= 0, got {mean} and {prec}")
    return mean, prec


def keld_ffield_section(
    *,
    file,
    file_loc=None,
    file_cov=None,
    file_id_names=None,
    n,
    nrep=None,
    ngroup=None,
    file_extraconstr=None,
    file_weights=None,
    random_spec,
    results_dir,
    only_hyperparam=False,
    data_dir=None,
):
    """Append the section of one random component.

    Returns a copy of `random_spec` completed with the records that were written: "hyper" (the
    list of hyperparameter records) and "control_group" (with its own "hyper" list).
    """
    if not isinstance(random_spec, dict):
        raise TypeError(f"random_spec must be a dictionary, got {type(random_spec).__name__}")
    name = _component_section_name(results_dir)
    model = random_spec.get("model", "iid")
    if not isinstance(model, str):
        raise TypeError(f"{name}: the component's model must be a name, got {type(model).__name__}")
    model = model.lower()
    ident = random_spec.get("id")
    label = ident if isinstance(ident, str) else name

    s = _section(file, name, "ffield", data_dir)
    s.add("label", label)
    s.add("model", model)
    s.add_path("covariates", file_cov)
    s.add_path("locations", file_loc)
    s.add_path("id.names", file_id_names)
    s.add_path("weights", file_weights)
    s.add_path("extraconstraint", file_extraconstr)
    s.add("n", _count(n, "n", 0))
    s.add("nrep", None if nrep is None else _count(nrep, "nrep", 1))
    s.add("ngroup", None if ngroup is None else _count(ngroup, "ngroup", 1))
    s.add("constr", _constraint_flag(random_spec, model))

    s.reserve("graph")
    if model in _GRAPH_MODELS and random_spec.get("graph") is not None:
        s.add_path("graph", _write_graph(random_spec["graph"], name, s.data_dir))

    completed = dict(random_spec)
    completed["hyper"] = _hyper_records(model, random_spec)
    s.reserve("hyper")
    s.put("hyper", completed["hyper"])
    s.reserve("control_group")
    group = random_spec.get("control_group")
    if group is not None:
        if not isinstance(group, dict):
            raise TypeError(f"{name}: control_group must be a dictionary, got {type(group).__name__}")
        group = dict(group)
        group["hyper"] = _record_list(group.get("hyper"), f"{name}: control_group hyper")
        completed["control_group"] = group
        s.put("control_group", group)
    s.add("only_hyperparam", bool(only_hyperparam))

    rest = {k: v for k, v in random_spec.items() if k not in _CONSUMED_COMPONENT_KEYS}
    for key in sorted(_PREFIX_KEYS & rest.keys()):
        s.add_path(key, rest.pop(key), must_exist=False)
    s.add_entries(rest, what="random_spec")
    _append(file, s)
    return completed


def _constraint_flag(spec, model):
    constr = spec.get("constr")
    if constr is not None:
        return bool(constr)
    props = keld_model_properties(model, "latent", stop_on_error=False)
    return bool(props.get("constr", False)) if props else False


def _write_graph(spec, name, directory):
    from velmor.read_graph import keld_read_graph

    graph = keld_read_graph(spec)
    path = os.path.join(directory, f"{name}-graph.dat")
    graph.write(path)
    return path


def _record_list(hyper, what):
    if hyper is None:
        return []
    if isinstance(hyper, (list, tuple)) and all(isinstance(r, dict) for r in hyper):
        return list(hyper)
    if isinstance(hyper, dict) and all(isinstance(r, dict) for r in hyper.values()):
        return list(hyper.values())
    raise TypeError(f"{what} must be a list of hyperparameter records")


def _hyper_records(model, spec):
    hyper = spec.get("hyper")
    if isinstance(hyper, (list, tuple)):
        return _record_list(hyper, f"the hyper of model '{model}'")
    # Settings that the driver could not merge: ask the registry for the complete records.
    if hyper is None or isinstance(hyper, dict):
        if keld_model_properties(model, "latent", stop_on_error=False):
            override = None
            if isinstance(hyper, dict):
                override = {
                    str(k): {f: v for f, v in r.items() if f in ("initial", "fixed", "prior", "param")}
                    for k, r in hyper.items()
                    if isinstance(r, dict)
                } or None
            records = _registry().set_hyper(
                model=model,
                section="latent",
                hyper=override,
                initial=spec.get("initial"),
                fixed=spec.get("fixed"),
                prior=spec.get("prior"),
                param=spec.get("param"),
            )
            return list(records.values())
    return _record_list(hyper, f"the hyper of model '{model}'")


def _control_section(file, name, kind, data_dir, entries, what, skip=()):
    s = _section(file, name, kind, data_dir)
    s.add_entries(entries, skip=skip, what=what)
    return s


def keld_keld_section(*, file, keld_spec=None, data_dir=None, keld_mode="compact"):
    """Append the engine's own settings and the run mode."""
    s = _section(file, "KELD.Keld", "keld", data_dir)
    s.add("mode", None if keld_mode is None else _label_text(keld_mode, "keld_mode"))
    s.add_entries(keld_spec, what="keld_spec")
    _append(file, s)


def keld_mode_section(*, file, args=None, data_dir=None):
    """Append the settings of the hyperparameter mode search."""
    _append(file, _control_section(file, "KELD.Mode", "mode", data_dir, args, "args"))


def keld_expert_section(*, file, args=None, data_dir=None):
    """Append the expert settings."""
    _append(file, _control_section(file, "KELD.Expert", "expert", data_dir, args, "args"))


def keld_update_section(*, file, data_dir=None, contr=None):
    """Append the update settings."""
    _append(file, _control_section(file, "KELD.Update", "update", data_dir, contr, "contr"))


def keld_lp_scale_section(*, file, contr=None, data_dir=None, write_hyper=False):
    """Append the linear-predictor scaling settings; their records only with `write_hyper`."""
    skip = () if write_hyper else ("hyper",)
    _append(file, _control_section(file, "KELD.LpScale", "lp_scale", data_dir, contr, "contr", skip))


def keld_pardiso_section(*, file, data_dir=None, contr=None):
    """Append the settings of the pardiso solver."""
    _append(file, _control_section(file, "KELD.Pardiso", "pardiso", data_dir, contr, "contr"))


def keld_numa_section(*, file, data_dir=None, contr=None):
    """Append the memory-placement settings."""
    _append(file, _control_section(file, "KELD.Numa", "numa", data_dir, contr, "contr"))


def keld_stiles_section(*, file, data_dir=None, contr=None):
    """Append the settings of the tiled solver."""
    _append(file, _control_section(file, "KELD.Stiles", "stiles", data_dir, contr, "contr"))


def keld_taucs_section(*, file, data_dir=None, contr=None):
    """Append the settings of the taucs solver."""
    _append(file, _control_section(file, "KELD.Taucs", "taucs", data_dir, contr, "contr"))


def keld_lincomb_section(*, file, data_dir=None, contr=None, lincomb=None):
    """Append the linear-combination settings and the combinations themselves."""
    s = _section(file, "KELD.Lincomb", "lincomb", data_dir)
    combos = _lincombs(lincomb)
    s.add("count", len(combos))
    s.reserve("lincomb")
    for k, (name, terms) in enumerate(combos):
        s.add(f"lincomb{k}.name", name)
        for j, (block, index, weight) in enumerate(terms):
            s.add(f"lincomb{k}.entry{j}.block", block)
            s.add(f"lincomb{k}.entry{j}.index", index)
            s.add(f"lincomb{k}.entry{j}.weight", weight)
    s.add_entries(contr, what="contr")
    _append(file, s)


def _lincombs(lincomb):
    """[(name, [(block, 0-based positions, weights), ...]), ...] of the user's combinations."""
    import numpy as np

    if lincomb is None:
        return []
    if isinstance(lincomb, dict):
        items = list(lincomb.items())
    elif isinstance(lincomb, (list, tuple)):
        items = [(f"lc{k + 1}", c) for k, c in enumerate(lincomb)]
    else:
        raise TypeError(f"lincomb must be a dictionary or a list of combinations, got {type(lincomb).__name__}")
    out = []
    for name, combo in items:
        name = _label_text(name, "a linear combination's name")
        if not isinstance(combo, dict):
            raise TypeError(f"linear combination {name!r} must map block names to weights")
        terms = []
        for block, weights in combo.items():
            block = _label_text(block, f"a block name of linear combination {name!r}")
            if isinstance(weights, dict):
                idx = np.asarray(weights.get("idx"), dtype=float).ravel()
                w = np.asarray(weights.get("weight"), dtype=float).ravel()
                if idx.shape != w.shape or not np.all(np.isfinite(idx)) or np.any(idx < 1) or np.any(idx != np.round(idx)):
                    raise ValueError(
                        f"linear combination {name!r}, block {block!r}: 'idx' must hold one 1-based position per weight"
                    )
                index = idx.astype(np.int64) - 1
            else:
                w = np.asarray(weights, dtype=float).ravel()
                index = np.flatnonzero(~np.isnan(w))
                w = w[index]
            terms.append((block, index, w))
        out.append((name, terms))
    return out


# -------------------------------------------------------------------------------------------
# Files


def keld_write_trellan_file(matrix, path):
    """Write `matrix` (an array of floats or integers, or a sparse matrix) as a trellan matrix file.

    A one-dimensional array is written as one column. Integer values are stored as 32-bit
    integers; a value that does not fit is a ValueError, never a wrapped number.
    """
    _native.write_trellan(matrix, path)


def write_id_names_file(names, path):
    """Write a component's id names, one per line, each spelled as a Model.ini text value."""
    lines = []
    for name in names:
        text = name if isinstance(name, str) else str(name)
        lines.append(_native.encode_value(text))
    with open(path, "w", encoding="utf-8", newline="\n") as fh:
        fh.write("".join(line + "\n" for line in lines))


def keld_copy_file_for_section(filename, data_dir):
    """Copy `filename` into `data_dir` (under a free name) and return its Model.ini path."""
    import shutil

    base = os.path.basename(os.fspath(filename))
    target = _free_name(data_dir, base)
    _native.encode_path(DATA_PLACEHOLDER + "/" + target)
    shutil.copy2(filename, os.path.join(data_dir, target))
    return DATA_PLACEHOLDER + "/" + target


def keld_copy_dir_for_section_spde(prefix, data_dir):
    """Copy the files that begin with `prefix` into a new directory of `data_dir`.

    Returns the prefix as a Model.ini path inside the copy.
    """
    import shutil

    prefix = os.fspath(prefix)
    source_dir, stem = os.path.split(prefix)
    target = _free_name(data_dir, "spde-copy")
    _native.encode_path(DATA_PLACEHOLDER + "/" + target + "/" + stem)
    os.makedirs(os.path.join(data_dir, target))
    for entry in sorted(os.listdir(source_dir or ".")):
        source = os.path.join(source_dir, entry)
        if entry.startswith(stem) and os.path.isfile(source):
            shutil.copy2(source, os.path.join(data_dir, target, entry))
    return DATA_PLACEHOLDER + "/" + target + "/" + stem


def _free_name(directory, name):
    if not os.path.exists(os.path.join(directory, name)):
        return name
    stem, ext = os.path.splitext(name)
    k = 1
    while os.path.exists(os.path.join(directory, f"{stem}-{k}{ext}")):
        k += 1
    return f"{stem}-{k}{ext}"


# -------------------------------------------------------------------------------------------
# Platform facts and the model registry


_VERSION = None


def keld_version(what="version"):
    """The version of the package that writes the engine's input."""
    global _VERSION
    if what != "version":
        raise ValueError(f"keld_version knows only 'version', got {what!r}")
    if _VERSION is None:
        # Looked up once per process: the lookup searches every entry of the import path.
        from importlib import metadata

        try:
            _VERSION = metadata.version("velmor")
        except metadata.PackageNotFoundError:
            _VERSION = "0.1.0.dev0"
    return _VERSION


def keld_os_type():
    """The host's operating system as the engine names it: "linux", "mac", "windows", ..."""
    import platform

    system = platform.system().lower()
    return {"darwin": "mac"}.get(system, system or "unknown")


_REGISTRY = None


def _registry():
    """The model registry; the class is looked up at each call, its instance kept per class."""
    global _REGISTRY
    from velmor.models import KELDModels

    if _REGISTRY is None or _REGISTRY[0] is not KELDModels:
        _REGISTRY = (KELDModels, KELDModels())
    return _REGISTRY[1]


def keld_model_properties(name, section, stop_on_error=False):
    """The model registry's properties of model `name` in `section` ("latent", "likelihood").

    A dictionary holding "hyper", "constr", "augmented", "aug_factor", "aug_constr", ..., or a
    false value for an unknown model (an error instead when `stop_on_error` is true).
    """
    return _registry().get_model_properties(name, section, stop_on_error=stop_on_error)
