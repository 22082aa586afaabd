/*
 * Creates the next free numbered results directory and writes a finished fit into it as many small
 * files, one subdirectory per block or topic. The layout helpers first pack numbers into flat
 * vectors of doubles, whose record widths and counts let a reader split them again, and Directory
 * then puts them on disk. The model's layout lists supply names and sizes, the fit supplies the
 * numbers, and the two are matched by position alone, so their orders must agree.
 * create_results_directory comes first, and write_results then fills the directory it returned and
 * ends with the completion marker.
 */
#include "results.hpp"

#include "velmor/core/bytes.hpp"
#include "velmor/core/f64vector.hpp"
#include "velmor/core/trellan.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <system_error>

namespace velmor::engine {

namespace fs = std::filesystem;
namespace inf = velmor::inference;
using Values = std::vector<double>;

namespace {

// Looked up as literal text in the template, not used as a printf format. counter_name produces
// the ten digits that replace it.
constexpr const char* kCounter = "%10.10d";
constexpr int kLastCounter = 1000000;  // the collector searches no further

// --- files ------------------------------------------------------------------------------------

class Directory {
public:
    explicit Directory(fs::path root) : root_(std::move(root)) {}

    // Creates missing parents too and accepts a directory that already exists, so calling it again
    // for the same name does no harm.
    fs::path sub(const std::string& name) const {
        fs::path p = root_ / name;
        fs::create_directories(p);
        return p;
    }

    // A float64 vector file in the plain form.
    static void vector(const fs::path& path, const Values& values) { f64vector::write(path, values, false); }

    // Every line, the last included, ends in a newline. An empty list gives an empty file, which
    // is how the .ok marker is made.
    static void text(const fs::path& path, const std::vector<std::string>& lines) {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        write_file_atomically(path, Bytes(reinterpret_cast<const std::byte*>(s.data()), s.size()));
    }

    // A dense trellan matrix of one column.
    static void column(const fs::path& path, const Eigen::VectorXd& v) {
        trellan::Matrix m;
        // The row count is stored in 32 bits, so v must have fewer than 2^31 elements.
        m.rows = static_cast<std::int32_t>(v.size());
        m.cols = 1;
        m.sparse = false;
        m.float64 = true;
        m.dvalues.assign(v.data(), v.data() + v.size());
        trellan::write(path, m);
    }

    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// --- vector layouts ---------------------------------------------------------------------------

// A record vector: each record is its width followed by its values.
void append_record(Values& out, const Values& record) {
    // For example {0.5, 1.2} is appended as 2, 0.5, 1.2. A reader finds the next record by
    // skipping that many values.
    out.push_back(static_cast<double>(record.size()));
    out.insert(out.end(), record.begin(), record.end());
}

// quantiles.dat of a block: one record per probability of the pairs (p, q_i(p)).
Values quantile_records(const inf::MarginalSet& set, const std::vector<double>& probs) {
    // With two elements and probabilities 0.025 and 0.5 the result is 4, 0.025, q0, 0.025, q1,
    // then 4, 0.5, q0, 0.5, q1. Column r of set.quantiles must belong to probs[r].
    Values out;
    const Eigen::Index n = set.size();
    // One buffer serves all the records, since each pass overwrites every slot before it is
    // appended.
    Values rec(static_cast<std::size_t>(2 * n));
    for (std::size_t r = 0; r < probs.size(); ++r) {
        for (Eigen::Index i = 0; i < n; ++i) {
            rec[static_cast<std::size_t>(2 * i)] = probs[r];
            rec[static_cast<std::size_t>(2 * i + 1)] = set.quantiles(i, static_cast<Eigen::Index>(r));
        }
        append_record(out, rec);
    }
    return out;
}

// mode.dat of a block: one record of the pairs (0, mode_i).
Values mode_record(const inf::MarginalSet& set) {
    // Two elements give the single record 4, 0, m0, 0, m1.
    Values rec;
    for (Eigen::Index i = 0; i < set.size(); ++i) {
        rec.push_back(0.0);
        rec.push_back(set.mode[i]);
    }
    Values out;
    append_record(out, rec);
    return out;
}

// marginal-densities.dat of a block: per element its point count, then the (x, y) pairs.
Values density_list(const inf::MarginalSet& set) {
    Values out;
    for (const inf::Density& d : set.density) {
        // The counts are the only separators, so a reader must walk the list from the start. An
        // element without points still adds its 0, which keeps the later elements in their places.
        out.push_back(static_cast<double>(d.x.size()));
        for (std::size_t k = 0; k < d.x.size(); ++k) {
            out.push_back(d.x[k]);
            out.push_back(d.y[k]);
        }
    }
    return out;
}

// The density of a single element as a record vector of (x, y) rows.
Values density_rows(const inf::Density& d) {
    Values out;
    // Unlike density_list there is no point count: each point is a record of its own, so two
    // points give 2, x0, y0, 2, x1, y1.
    for (std::size_t k = 0; k < d.x.size(); ++k) append_record(out, {d.x[k], d.y[k]});
    return out;
}

// Packs (id, mean, sd) for each element, without any header.
Values summary_triples(const inf::MarginalSet& set, const Values& ids) {
    Values out;
    out.reserve(static_cast<std::size_t>(3 * set.size()));
    for (Eigen::Index i = 0; i < set.size(); ++i) {
        // Without ids the elements are numbered from 1. Otherwise the ids of one replicate repeat
        // for the next: with ids 10, 20, 30 and two replicates, element 4 takes 4 % 3 = 1 and so
        // 20.
        out.push_back(ids.empty() ? static_cast<double>(i + 1) : ids[static_cast<std::size_t>(i) % ids.size()]);
        out.push_back(set.mean[i]);
        out.push_back(set.sd[i]);
    }
    return out;
}

// Every marginal is the Gaussian approximation itself, so its divergence from that Gaussian is
// 0; one (index, divergence) pair stands for every element of a block.
void write_kld(const fs::path& dir) { Directory::vector(dir / "symmetric-kld.dat", {0.0, 0.0}); }

// The files that every latent and predictor block shares.
void write_set(const fs::path& dir, const inf::MarginalSet& set, const Values& ids, const std::vector<double>& probs) {
    // The ids reach only the summary; the other files identify elements by position. The quantile
    // and density files are left out when there is nothing to put in them, so a reader must allow
    // for their absence.
    Directory::vector(dir / "summary.dat", summary_triples(set, ids));
    if (!probs.empty()) Directory::vector(dir / "quantiles.dat", quantile_records(set, probs));
    Directory::vector(dir / "mode.dat", mode_record(set));
    write_kld(dir);
    if (!set.density.empty()) Directory::vector(dir / "marginal-densities.dat", density_list(set));
}

// Pads with zeros to ten digits, so 7 becomes "0000000007". It names both the results directories
// and the hyperparameter directories, and such names sort in numeric order.
std::string counter_name(int k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%010d", k);
    return buf;
}

// --- blocks -----------------------------------------------------------------------------------

void write_fixed(const Directory& out, const Assembled& model, const inf::Fit& fit, const std::vector<double>& probs) {
    // j picks the name in model.fixed and the element in fit.fixed, where all the fixed effects
    // share one marginal set.
    for (std::size_t j = 0; j < model.fixed.size(); ++j) {
        const FixedBlock& fb = model.fixed[j];
        const fs::path dir = out.sub(fb.directory);
        const auto i = static_cast<Eigen::Index>(j);
        Directory::text(dir / "TAG", {fb.label});
        Directory::vector(dir / "summary.dat", {static_cast<double>(j + 1), fit.fixed.mean[i], fit.fixed.sd[i]});
        if (!probs.empty()) {
            Values q;
            // The layout is that of quantile_records for a block of one element: 2, p, q for each
            // probability.
            for (std::size_t r = 0; r < probs.size(); ++r) append_record(q, {probs[r], fit.fixed.quantiles(i, static_cast<Eigen::Index>(r))});
            Directory::vector(dir / "quantiles.dat", q);
        }
        Values mode;
        append_record(mode, {0.0, fit.fixed.mode[i]});
        Directory::vector(dir / "mode.dat", mode);
        write_kld(dir);
        // Either no densities were computed or there must be one per fixed effect, because j
        // indexes them directly.
        if (!fit.fixed.density.empty())
            Directory::vector(dir / "marginal-densities.dat", density_rows(fit.fixed.density[j]));
    }
}

void write_random(const Directory& out, const Assembled& model, const inf::Fit& fit, const std::vector<double>& probs) {
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
        const RandomLayout& rb = model.blocks[b];
        const fs::path dir = out.sub(rb.directory);
        Directory::text(dir / "TAG", {rb.label});
        Directory::text(dir / "MODEL", {rb.model});
        // Widened before the multiplication, so a large n times nrep is not computed in int, where
        // it could overflow.
        const std::int64_t total = std::int64_t(rb.n) * rb.nrep;
        Directory::text(dir / "N", {std::to_string(total)});
        // A block of 100 values in 3 replicates is written as 100, 100, 300, 1, 3.
        Directory::vector(dir / "size.dat", {double(rb.n), double(rb.n), double(total), 1.0, double(rb.nrep)});
        if (rb.names) Directory::text(dir / "id-names.dat", *rb.names);
        // fit.blocks[b] holds the elements of all replicates one after another, while rb.ids
        // covers one replicate; summary_triples repeats the ids.
        write_set(dir, fit.blocks[b], rb.ids, probs);
    }
}

void write_predictor(const Directory& out, const Assembled& model, const inf::Fit& fit, const std::vector<double>& probs) {
    const double n = static_cast<double>(model.n_eta);
    // With A the total also counts its rows, and the last number is 2 instead of 1. For n = 50 and
    // m = 20 this gives 50, 50, 70, 1, 2; without A it gives 50, 50, 50, 1, 1.
    const Values size = model.m > 0 ? Values{n, n, double(model.m) + n, 1.0, 2.0} : Values{n, n, n, 1.0, 1.0};
    const fs::path pred = out.sub("predictor");
    Directory::vector(pred / "size.dat", size);
    // Empty ids make the summary number the predictor elements from 1.
    write_set(pred, fit.predictor, {}, probs);
    const fs::path user = out.sub("predictor-user-scale");
    write_set(user, fit.fitted, {}, probs);
}

void write_hyperparameters(const Directory& out, const Assembled& model, const inf::Fit& fit,
                           const std::vector<double>& probs) {
    // k numbers the directories and skips fixed hyperparameters, while j runs over all of them
    // because hyper_tags does too. If the second of three is fixed, directories 1 and 2 hold the
    // first and the third.
    int k = 0;
    for (std::size_t j = 0; j < fit.hyperparameters.size(); ++j) {
        const inf::HyperparameterResult& h = fit.hyperparameters[j];
        if (h.fixed) continue;
        ++k;
        const HyperTag& tag = model.hyper_tags[j];
        // Both scales share one counter value, and the suffix alone tells their directories apart.
        for (bool user : {false, true}) {
            const inf::MarginalSet& set = user ? h.user : h.internal;
            const fs::path dir = out.sub("hyperparameter-" + counter_name(k) + (user ? "-user-scale" : ""));
            Directory::text(dir / "TAG", {user ? tag.user : tag.internal});
            Directory::vector(dir / "summary.dat", {0.0, set.mean[0], set.sd[0]});
            // A leading 0 and the pair count, so that a probability of 0 is never a header.
            if (!probs.empty()) {
                // Probabilities 0.025 and 0.5 give 0, 2, 0.025, q, 0.5, q.
                Values q{0.0, static_cast<double>(probs.size())};
                for (std::size_t r = 0; r < probs.size(); ++r) {
                    q.push_back(probs[r]);
                    q.push_back(set.quantiles(0, static_cast<Eigen::Index>(r)));
                }
                Directory::vector(dir / "quantiles.dat", q);
            }
            // The same header as in quantiles.dat: 0, then one pair, then the pair (0, mode).
            Directory::vector(dir / "mode.dat", {0.0, 1.0, 0.0, set.mode[0]});
            if (!set.density.empty()) Directory::vector(dir / "marginal-densities.dat", density_rows(set.density[0]));
        }
    }
}

// Observations with a response, as (index, value) pairs behind the observation count.
Values scattered(const Eigen::VectorXd& y, std::initializer_list<const Eigen::VectorXd*> columns) {
    // The leading count includes observations without a response, so a reader can size the full
    // vector, but only the others are listed. The indices start at 0: y = (1.5, NaN, 2) gives 3,
    // 0, c0, 2, c2. Every column must be as long as y.
    Values out{static_cast<double>(y.size())};
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (std::isnan(y[i])) continue;
        out.push_back(static_cast<double>(i));
        for (const Eigen::VectorXd* c : columns) out.push_back((*c)[i]);
    }
    return out;
}

void write_criteria(const Directory& out, const Assembled& model, const inf::Fit& fit) {
    const Eigen::VectorXd& y = model.problem.observations.y;
    // The fit leaves each of these criteria empty when it has none, and then no directory is made
    // for it.
    if (fit.dic) {
        const inf::Dic& d = *fit.dic;
        const fs::path dir = out.sub("dic");
        Directory::vector(dir / "dic.dat", {d.mean_deviance, d.deviance_mean, d.p_eff, d.dic, d.mean_deviance_sat,
                                            d.deviance_mean_sat, d.p_eff_sat, d.dic_sat});
        Directory::column(dir / "e_deviance.dat", d.local_mean_deviance);
        Directory::column(dir / "deviance_e.dat", d.local_deviance_mean);
        Directory::column(dir / "e_deviance_sat.dat", d.local_mean_deviance_sat);
        Directory::column(dir / "deviance_e_sat.dat", d.local_deviance_mean_sat);
        Directory::column(dir / "sign.dat", d.sign);
        // The family index is stored as a double so that observations without a response can hold
        // NaN.
        Eigen::VectorXd family(y.size());
        for (Eigen::Index i = 0; i < y.size(); ++i)
            family[i] = std::isnan(y[i]) ? std::nan("") : static_cast<double>(model.problem.observations.family[static_cast<std::size_t>(i)]);
        Directory::column(dir / "family_idx.dat", family);
    }
    if (fit.cpo) {
        const fs::path dir = out.sub("cpo");
        Directory::vector(dir / "cpo.dat", scattered(y, {&fit.cpo->cpo}));
        Directory::vector(dir / "pit.dat", scattered(y, {&fit.cpo->pit}));
        Directory::vector(dir / "failure.dat", scattered(y, {&fit.cpo->failure}));
    }
    if (fit.po) {
        const fs::path dir = out.sub("po");
        // Two columns make triples here: index, po, log_var.
        Directory::vector(dir / "po.dat", scattered(y, {&fit.po->po, &fit.po->log_var}));
    }
    if (model.outputs.marginal_likelihood) {
        const fs::path dir = out.sub("marginal-likelihood");
        Directory::vector(dir / "marginal-likelihood.dat", {fit.log_mlik.integration, fit.log_mlik.gaussian});
    }
}

// A square matrix behind its dimension, row after row.
Values square(const Eigen::MatrixXd& m) {
    // [[a, b], [c, d]] becomes 2, a, b, c, d. The explicit loops matter because Eigen stores a
    // matrix column by column by default.
    Values out{static_cast<double>(m.rows())};
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) out.push_back(m(r, c));
    return out;
}

void write_misc(const Directory& out, const Assembled& model, const inf::Fit& fit) {
    const fs::path dir = out.sub("misc");
    // Leaves out fixed hyperparameters just as write_hyperparameters does, so the first tag
    // belongs to hyperparameter directory 1, the second to directory 2, and so on.
    std::vector<std::string> tags;
    for (std::size_t j = 0; j < fit.hyperparameters.size(); ++j)
        if (!fit.hyperparameters[j].fixed) tags.push_back(model.hyper_tags[j].internal);
    // When every hyperparameter is fixed there is no covariance to describe, and the decomposition
    // is not attempted.
    if (!tags.empty()) {
        Directory::text(dir / "theta-tags", tags);
        const Eigen::MatrixXd& cov = fit.theta_covariance;
        Directory::vector(dir / "covmat-hyper-internal.dat", square(cov));
        // Returns the eigenvalues in increasing order and reads only the lower triangle of cov,
        // which must therefore be symmetric.
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(cov);
        Values ev{static_cast<double>(cov.rows())};
        for (Eigen::Index i = 0; i < cov.rows(); ++i) ev.push_back(es.eigenvalues()[i]);
        Directory::vector(dir / "covmat-eigenvalues.dat", ev);
        // The eigenvectors are the columns of this matrix, but it is written by rows, so the
        // vector of eigenvalue k is the k-th value of every row.
        Directory::vector(dir / "covmat-eigenvectors.dat", square(es.eigenvectors()));
    }
    Directory::vector(dir / "nfunc.dat", {static_cast<double>(fit.laplace_evaluations)});
    Directory::vector(dir / "log-posterior-mode.dat", {fit.log_posterior_mode});
    Directory::vector(dir / "mode-status.dat", {static_cast<double>(static_cast<int>(fit.mode_status))});
    if (!fit.warnings.empty()) Directory::text(dir / "warnings.txt", fit.warnings);
}

}  // namespace

fs::path create_results_directory(const fs::path& result_template) {
    const std::string t = result_template.string();
    // Only the first counter is replaced: "out-%10.10d" leads to "out-0000000000", then
    // "out-0000000001".
    const std::size_t at = t.find(kCounter);
    if (at == std::string::npos)
        throw engine_io::InputError("the results directory template '" + t + "' has no " + kCounter + " counter");
    for (int k = 0; k <= kLastCounter; ++k) {
        const fs::path p = t.substr(0, at) + counter_name(k) + t.substr(at + std::string(kCounter).size());
        std::error_code ec;
        // True only when this call made the directory, so two runs started together cannot both
        // take the same number. It creates one level, so the parent must exist already.
        if (fs::create_directory(p, ec)) return p;
        // The name is taken, by a directory or by a plain file, so the next number is tried.
        if (fs::exists(p)) continue;
        // Neither created nor present, as when the parent is missing. Later numbers would fail in
        // the same way, so the search stops at once.
        throw engine_io::InputError("cannot create the results directory '" + p.string() + "': " +
                                    (ec ? ec.message() : std::string("unknown error")));
    }
    throw engine_io::InputError("no free results directory under '" + t + "'");
}

void write_results(const fs::path& dir, const Assembled& model, const inf::Fit& fit, const RunReport& report) {
    const Directory out(dir);
    // The probabilities the fit was asked for; their order must match the quantile columns in
    // every marginal set.
    const std::vector<double>& probs = model.problem.options.quantiles;

    fs::create_directories(dir / "totaloffset");
    Directory::vector(dir / "totaloffset" / "totaloffset.dat", model.total_offset);
    // theta and x carry their length in front, whereas totaloffset.dat is the bare vector.
    Values theta{static_cast<double>(fit.theta_mode.size())};
    theta.insert(theta.end(), fit.theta_mode.data(), fit.theta_mode.data() + fit.theta_mode.size());
    Directory::vector(dir / ".theta_mode", theta);
    Values x{static_cast<double>(fit.x_mode.size())};
    x.insert(x.end(), fit.x_mode.data(), fit.x_mode.data() + fit.x_mode.size());
    Directory::vector(dir / ".x_mode", x);
    Directory::text(dir / ".gitid", {report.version});
    Directory::text(dir / "cpu-intern", report.timing);

    write_fixed(out, model, fit, probs);
    write_random(out, model, fit, probs);
    // run copies this same flag into the fit's options, so the predictor summaries have been
    // requested whenever they are written here.
    if (model.outputs.predictor) write_predictor(out, model, fit, probs);
    if (model.outputs.hyperparameters) write_hyperparameters(out, model, fit, probs);
    write_criteria(out, model, fit);
    write_misc(out, model, fit);

    // Last: the marker that makes the directory a results directory.
    Directory::text(dir / ".ok", {});
}

}  // namespace velmor::engine
