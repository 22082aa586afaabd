"""Run directories for the bundled engine, written the way the model-fit driver writes them.

    run = EngineRun(tmp_path, n=30)
    run.likelihood("gaussian", y, hyper=[precision(0.7, fixed=True)], scale=s)
    run.fixed("(Intercept)", np.ones(30), prec_intercept=0.1)
    run.random("g", "iid", rows=np.arange(30), positions=g, n=6, hyper=[precision(1.1, fixed=True)])
    result = run.fit()          # writes Model.ini and the data files, runs keld, collects

Sections come from velmor.sections and the likelihood files from velmor.create_data_file, in
the driver's order: problem, data, predictor, linear, ffield, then the closing sections.
"""

import os
import subprocess

import numpy as np
import velmor.sections as sections
from velmor.create_data_file import create_data_file
from velmor.options import keld_call_builtin

# The engine the package runs: its own, or the one in the directory KELD_PATH names (make test
# runs these tests a second time against the engine built under the sanitizers).
KELD = keld_call_builtin()


def precision(initial=4.0, fixed=False, prior="loggamma", param=(1, 5e-05)):
    """A log-precision hyperparameter record."""
    return {"hyperid": 1001, "name": "log precision", "short_name": "prec", "initial": float(initial),
            "fixed": fixed, "prior": prior, "param": list(param)}


class EngineRun:
    def __init__(self, root, n, *, A=None, offset=None, obs_offset=None, **problem):
        self.dir = os.path.join(str(root), "keld.model")
        self.data_dir = os.path.join(self.dir, "data.files")
        os.makedirs(self.data_dir)
        self.ini = os.path.join(self.dir, "Model.ini")
        self.n = n
        self.A = A
        self.m = 0 if A is None else A.shape[0]
        self.offset = np.zeros(n) if offset is None else np.asarray(offset, dtype=float)
        self.obs_offset = np.zeros(self.m) if obs_offset is None else np.asarray(obs_offset, dtype=float)
        self._problem = {"dic": False, "cpo": False, "po": False, "mlik": True, **problem}
        self._likelihoods = []
        self._fixed = []
        self._random = []
        self.number = 0  # components counted as the driver counts them

    # --- the model ---------------------------------------------------------------------------

    def likelihood(self, family, y, *, hyper=(), control=None, **vectors):
        """One likelihood: its response over the observations (NaN: not fitted) and vectors
        such as E, Ntrials, scale, weights."""
        self._likelihoods.append((family, np.asarray(y, dtype=float), list(hyper), control or {}, vectors))
        return self

    def fixed(self, label, values, **control_fixed):
        self.number += 1
        self._fixed.append((label, np.asarray(values, dtype=float), control_fixed))
        return self

    def random(self, label, model, *, rows, positions, n, nrep=None, weights=None, locations=None,
               id_names=None, extraconstr=None, **spec):
        """A random component: row `rows[k]` of eta carries position `positions[k]` (replicate
        blocks included) of the component."""
        self.number += 1
        self._random.append(dict(number=self.number, label=label, model=model, rows=np.asarray(rows),
                                 positions=np.asarray(positions), n=n, nrep=nrep, weights=weights,
                                 locations=locations, id_names=id_names, extraconstr=extraconstr, spec=spec))
        return self

    # --- files -------------------------------------------------------------------------------

    def _data(self, name):
        return os.path.join(self.data_dir, name)

    def write(self, *, predictor=None, mode=None, lincomb=None):
        sections.keld_problem_section(file=self.ini, data_dir=self.data_dir,
                                      result_dir=os.path.join(self.dir, "results.files-%10.10d"), **self._problem)
        for i, (family, y, hyper, control, vectors) in enumerate(self._likelihoods, start=1):
            files = create_data_file(y_orig=y, family=family, data_dir=self.data_dir, **vectors)
            sections.keld_data_section(
                file=self.ini, family=family, file_data=files["file.data"], file_weights=files["file.weights"],
                file_attr=files["file.attr"], file_lp_scale=files["file.lp.scale"],
                control={"hyper": hyper, **control}, i_family=str(i), data_dir=self.data_dir)

        # Offsets: without A the n offsets of eta; with A first the whole offsets of A eta (A times
        # the offsets of eta plus those of the observations), then those of eta.
        o = self.offset if self.A is None else np.concatenate([self.A @ self.offset + self.obs_offset, self.offset])
        offset_file = self._data("offset-123456789.dat")
        sections.keld_write_trellan_file(np.column_stack([np.arange(len(o), dtype=float), o]), offset_file)
        spec = {"compute": True, "hyper": [precision(13.81551, fixed=True)], **(predictor or {})}
        if self.A is not None:
            spec["A"] = self.A
        sections.keld_predictor_section(file=self.ini, n=self.n, m=self.m, predictor_spec=spec,
                                        file_offset=offset_file, data_dir=self.data_dir)

        for j, (label, values, control) in enumerate(self._fixed, start=1):
            path = self._data(f"fixed-{j}.dat")
            sections.keld_write_trellan_file(np.column_stack([np.arange(self.n, dtype=float), values]), path)
            sections.keld_linear_section(file=self.ini, file_fixed=path, label=label,
                                         results_dir="fixed.effect%010d" % j, control_fixed=control)

        for c in self._random:
            k = c["number"]
            cov = self._data(f"rand-{k}-cov.dat")
            sections.keld_write_trellan_file(np.column_stack([c["rows"], c["positions"]]).astype(np.int32), cov)
            files = {"file_cov": cov}
            if c["weights"] is not None:
                files["file_weights"] = self._data(f"rand-{k}-weights.dat")
                sections.keld_write_trellan_file(
                    np.column_stack([np.arange(self.n, dtype=float), c["weights"]]), files["file_weights"])
            if c["locations"] is not None:
                files["file_loc"] = self._data(f"rand-{k}-loc.dat")
                sections.keld_write_trellan_file(np.asarray(c["locations"], dtype=float), files["file_loc"])
            if c["id_names"] is not None:
                files["file_id_names"] = self._data(f"rand-{k}-id-names.dat")
                sections.write_id_names_file(c["id_names"], files["file_id_names"])
            if c["extraconstr"] is not None:
                A, e = c["extraconstr"]
                files["file_extraconstr"] = self._data(f"rand-{k}-extraconstr.dat")
                sections.keld_write_trellan_file(np.concatenate([np.ravel(A), np.ravel(e)]).astype(float),
                                                 files["file_extraconstr"])
            spec = {"id": c["label"], "model": c["model"], **c["spec"]}
            sections.keld_ffield_section(file=self.ini, n=c["n"], nrep=c["nrep"], random_spec=spec,
                                         results_dir="random.effect%010d" % k, data_dir=self.data_dir, **files)

        sections.keld_keld_section(file=self.ini, keld_spec={}, data_dir=self.data_dir)
        sections.keld_mode_section(file=self.ini, args=mode or {}, data_dir=self.data_dir)
        sections.keld_expert_section(file=self.ini, args={}, data_dir=self.data_dir)
        sections.keld_lincomb_section(file=self.ini, data_dir=self.data_dir, contr={}, lincomb=lincomb)
        sections.keld_update_section(file=self.ini, data_dir=self.data_dir, contr={})
        sections.keld_lp_scale_section(file=self.ini, contr={}, data_dir=self.data_dir)
        for writer in (sections.keld_pardiso_section, sections.keld_numa_section, sections.keld_stiles_section,
                       sections.keld_taucs_section):
            writer(file=self.ini, data_dir=self.data_dir, contr={})
        return self

    # --- the engine --------------------------------------------------------------------------

    def run(self, *flags):
        """Runs keld as the driver does; the completed process, output as text."""
        args = list(flags) or ["-v", "-t0:1", "-P", "compact"]
        return subprocess.run([KELD, *args, self.ini], capture_output=True, text=True)

    def fit(self, **write):
        """Writes, runs and collects; the collected results."""
        from velmor.collect import collect_keld_results

        self.write(**write)
        proc = self.run()
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return collect_keld_results(self.dir, allow_parent=False)

    def ok_markers(self):
        """Every .ok marker under the run directory."""
        found = []
        for base, dirs, files in os.walk(self.dir):
            found += [os.path.join(base, f) for f in files + dirs if f == ".ok"]
        return found
