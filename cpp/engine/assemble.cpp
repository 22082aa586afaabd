/*
 * Turns a parsed Model.ini and the data files it names into the problem the inference library
 * fits, plus the labels and layout needed to report the results. The sections are first sorted by
 * type, then read in a fixed order, because later readers use sizes, offsets and lists left by
 * earlier ones. Entries of the matrix Z gather in one shared list, addressed by effect or block,
 * and get their columns only once the sections are read. Input that breaks the format raises
 * io::InputError; a well-formed model that the engine does not fit raises Unsupported.
 */
#include "assemble.hpp"

#include "velmor/core/engine_io/data_files.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace velmor::engine {

namespace io = velmor::engine_io;
namespace inf = velmor::inference;
namespace fs = std::filesystem;

namespace {

// The predictor's own noise is a numerical device of engines that fit eta as a latent
// vector; this engine fits eta exactly, so a fixed noise this small (precision >= 1e4) is left
// out. A larger noise changes the model and is refused.
constexpr double kSmallestDroppedNoise = 9.210340371976184;  // log(1e4)

// Sizes are checked in 64 bits but handed on as int, for example as b.n and as the row numbers of
// Z, so a larger count has to be refused before the casts.
constexpr std::int64_t kMaxSize = INT_MAX;

// unsupported() is for a model that is well formed but not fitted here, invalid() for input that
// breaks the format. Neither returns, so the code after a failed check may rely on the checked
// condition.
[[noreturn]] void unsupported(const std::string& what) { throw Unsupported(what); }
[[noreturn]] void invalid(const std::string& what) { throw io::InputError(what); }

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string lower(std::string s) {
    // tolower is undefined for a negative char, hence the step through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Where the files of a run are: `$kelddatadir/` names the data directory, an absolute path
// stands as it is, and anything else is relative to the directory of Model.ini.
struct Paths {
    fs::path ini_dir;
    // Empty until read_problem sets it, so values that use the placeholder must be resolved after
    // that.
    fs::path data_dir;

    // With the data directory /run/data, the value $kelddatadir/y.dat gives /run/data/y.dat, and
    // plain y.dat gives a file beside Model.ini. The placeholder counts only when it is the whole
    // value or is followed by a slash; otherwise the text is treated as an ordinary path.
    fs::path resolve(const std::string& value) const {
        static const std::string kData = "$kelddatadir";
        if (value == kData) return data_dir;
        if (value.rfind(kData + "/", 0) == 0) return data_dir / value.substr(kData.size() + 1);
        fs::path p(value);
        return p.is_absolute() ? p : ini_dir / p;
    }

    // The file named by `key`, or nothing when the key is absent.
    std::optional<fs::path> file(const io::Section& s, const std::string& key) const {
        auto v = s.text(key);
        if (!v) return std::nullopt;
        // A key that is present but empty is an error, unlike an absent key: resolved, it would
        // name the directory of Model.ini instead of a file.
        if (v->empty()) invalid(s.where(key) + " names no file");
        return resolve(*v);
    }

    fs::path required_file(const io::Section& s, const std::string& key) const {
        auto p = file(s, key);
        if (!p) invalid("section " + quote(s.name) + " has no key " + quote(key));
        return *p;
    }
};

std::string describe(const std::string& kind, const fs::path& path) { return kind + " '" + path.string() + "'"; }

// A fallback below the smallest allowed value makes the key compulsory: with fallback 0 and
// smallest 1, an absent n is refused just like n = 0.
std::int64_t size_value(const io::Section& s, const std::string& key, std::int64_t fallback, std::int64_t smallest) {
    const std::int64_t v = s.integer_or(key, fallback);
    if (v < smallest || v > kMaxSize)
        invalid(s.where(key) + " is " + std::to_string(v) + "; expected at least " + std::to_string(smallest));
    return v;
}

// --- hyperparameters --------------------------------------------------------------------------

// The positions k of the hyper<k>.* records of a section.
std::set<int> hyper_positions(const io::Section& s) {
    std::set<int> out;
    for (const io::Entry& e : s.entries) {
        if (e.key.rfind("hyper", 0) != 0) continue;
        std::size_t i = 5, j = 5;
        while (j < e.key.size() && std::isdigit(static_cast<unsigned char>(e.key[j]))) ++j;
        // Accepts hyper12.prior as position 12 and skips keys such as hyperpar, which have no
        // digits, or digits with no dot after them. At most six digits are taken, so stoi cannot
        // overflow.
        if (j == i || j >= e.key.size() || e.key[j] != '.' || j - i > 6) continue;
        out.insert(std::stoi(e.key.substr(i, j - i)));
    }
    return out;
}

// Reads the record hyper<k>.* into a starting value, a fixed flag and, for a free hyperparameter,
// a prior. An absent initial keeps the default of the Hyperparameter type. Since a fixed one
// returns early, its prior may be of a kind the engine does not know.
inf::Hyperparameter read_hyper(const io::Section& s, int k, const std::string& owner) {
    const std::string p = "hyper" + std::to_string(k) + ".";
    inf::Hyperparameter h;
    h.initial = s.real_or(p + "initial", h.initial);
    if (!std::isfinite(h.initial)) invalid(s.where(p + "initial") + " is not finite");
    h.fixed = s.boolean_or(p + "fixed", false);
    if (h.fixed) return h;  // the prior of a fixed hyperparameter plays no part

    const std::string written = s.text_or(p + "prior", "loggamma");
    // Only the part before a colon names the prior. Without a colon, find gives npos and substr
    // keeps the whole text.
    const std::string name = lower(written.substr(0, written.find(':')));
    const std::vector<double> param = s.reals(p + "param").value_or(std::vector<double>{});
    // Must run before param is indexed. Surplus values are ignored, but too few are an error; so a
    // free hyperparameter with neither prior nor param falls back to loggamma and is refused for
    // holding 0 values.
    auto need = [&](std::size_t count) {
        if (param.size() < count)
            invalid(s.where(p + "param") + " holds " + std::to_string(param.size()) + " values; the prior " + quote(name) +
                    " takes " + std::to_string(count));
    };
    if (name == "loggamma") {
        need(2);
        h.prior = inf::Prior::loggamma(param[0], param[1]);
    } else if (name == "pc.prec") {
        need(2);
        h.prior = inf::Prior::pc_prec(param[0], param[1]);
    } else if (name == "normal" || name == "gaussian") {
        need(2);
        h.prior = inf::Prior::normal(param[0], param[1]);
    } else {
        unsupported("prior " + quote(name) + " of " + owner);
    }
    return h;
}

// A section's hyperparameters beyond the ones the engine models must be fixed: a fixed one
// changes nothing, a free one would be a model the engine does not fit.
void refuse_free_extra_hypers(const io::Section& s, int modelled, const std::string& owner) {
    // With modelled = 1, position 0 is skipped and hyper1 onwards must say fixed. With modelled =
    // 0, position 0 is checked too. A record without a fixed key counts as free.
    for (int k : hyper_positions(s)) {
        if (k < modelled) continue;
        const std::string p = "hyper" + std::to_string(k) + ".";
        if (!s.boolean_or(p + "fixed", false))
            unsupported("hyperparameter " + quote(s.text_or(p + "name", "hyper" + std::to_string(k))) + " of " + owner);
    }
}

// --- the latent field as sections give it -----------------------------------------------------

// One entry of Z before the latent layout is known: a column of the fixed effects or a
// position inside a random block.
struct ZEntry {
    std::int64_t row;
    // Decides how index is read, and with it how build_z finds the column; position is used only
    // when this is false.
    bool fixed;
    std::int64_t index;  // fixed effect number, or block number
    std::int64_t position;  // within the block
    // The covariate value for a fixed effect, the row's weight for a random block. Zeros are not
    // stored.
    double value;
};

// Reads an index column entry by entry.
std::int64_t row_of(const io::Table& t, std::int64_t r, std::int64_t limit, const std::string& what) {
    // The index is in the first column of the table. Callers use the result directly as a
    // subscript into arrays of length limit, so they rely on index_value to refuse anything
    // outside that range.
    return io::index_value(t.at(r, 0), limit, what, r);
}

// Holds the state of one assembly. It keeps a reference to the ModelIni and pointers to its
// sections, so that object must outlive it and must not change meanwhile. run() moves the result
// out, so an instance serves for one call.
class Assembler {
public:
    Assembler(const io::ModelIni& ini, const fs::path& ini_path) : ini_(ini) {
        paths_.ini_dir = ini_path.parent_path();
        // A bare Model.ini has an empty parent path; the dot makes the current directory explicit.
        if (paths_.ini_dir.empty()) paths_.ini_dir = ".";
    }

    // The order is a chain of dependencies. The problem section supplies the data directory for
    // later paths, the predictor supplies the number of observations and the length of eta, and
    // the data and latent sections create the hyperparameters that the mode section then fills in.
    Assembled run() {
        sort_sections();
        read_problem();
        read_predictor();
        // A family's number is the length of this list when its section is read, so the list must
        // start empty for the numbers to match the data sections.
        problem().families.clear();
        for (const io::Section* s : data_) read_data(*s);
        for (const io::Section* s : latent_) {
            // Sections are taken in file order, which fixes the numbering of the fixed effects
            // and, separately, of the blocks.
            if (s->type() == "linear") read_linear(*s);
            else read_ffield(*s);
        }
        read_closing_sections();
        finish();
        return std::move(out_);
    }

private:
    const io::ModelIni& ini_;
    Paths paths_;
    Assembled out_;

    const io::Section* problem_ = nullptr;
    const io::Section* predictor_ = nullptr;
    std::vector<const io::Section*> data_;
    std::vector<const io::Section*> latent_;  // linear and ffield sections in file order
    std::map<std::string, const io::Section*> closing_;  // by type

    // Number of observations: m when there is an observation matrix, otherwise n.
    std::int64_t n_obs_ = 0;
    // Shared by the linear and ffield readers, which only append; build_z empties it.
    std::vector<ZEntry> z_;
    std::vector<double> link_;  // the link file's family per reported predictor element, NaN for none
    // Set across the data sections, so that two families cannot claim the same observation.
    std::vector<bool> has_response_;

    inf::Problem& problem() { return out_.problem; }

    // Room for `more` entries of Z beyond those held. The room grows at least twofold: a model
    // may have thousands of linear sections (a factor of many levels, one section per level),
    // and room made to the exact size at each would copy every entry read before at each.
    void reserve_z(std::int64_t more) {
        // With 100 entries held in a capacity of 100, asking for 10 more makes room for 200 rather
        // than 110.
        const std::size_t needed = z_.size() + static_cast<std::size_t>(more);
        if (needed > z_.capacity()) z_.reserve(std::max(needed, 2 * z_.capacity()));
    }

    void sort_sections() {
        // Section types that are accepted although they describe no part of the model. Of these
        // only lincomb and mode are looked at later; the others are passed over.
        static const std::set<std::string> kClosing = {"keld",   "mode",    "expert", "lincomb", "update",
                                                       "lp_scale", "pardiso", "numa",   "stiles",  "taucs"};
        for (const io::Section& s : ini_.sections) {
            const std::string t = s.type();
            if (t == "problem") {
                if (problem_) invalid("Model.ini has two problem sections");
                problem_ = &s;
            } else if (t == "predictor") {
                if (predictor_) invalid("Model.ini has two predictor sections");
                predictor_ = &s;
            } else if (t == "data") {
                data_.push_back(&s);
            } else if (t == "linear" || t == "ffield") {
                latent_.push_back(&s);
            } else if (kClosing.count(t)) {
                // Unlike the problem and predictor sections, these may repeat: the last one of a
                // type replaces those before it.
                closing_[t] = &s;
            } else if (t.empty()) {
                invalid("section " + quote(s.name) + " has no type");
            } else {
                unsupported("section type " + quote(t) + " (section " + quote(s.name) + ")");
            }
        }
        if (!problem_) invalid("Model.ini has no problem section");
        if (!predictor_) invalid("Model.ini has no predictor section");
        if (data_.empty()) invalid("Model.ini has no data section");
    }

    // --- problem ------------------------------------------------------------------------------

    void read_problem() {
        const io::Section& s = *problem_;
        const std::int64_t format = s.integer_or("format", 1);
        if (format != 1) unsupported("Model.ini format " + std::to_string(format));
        // Has to come before the other paths are resolved. An absent data_dir resolves to the
        // directory of Model.ini.
        paths_.data_dir = paths_.resolve(s.text("data_dir").value_or(""));
        auto result_dir = s.text("result_dir");
        if (!result_dir || result_dir->empty()) invalid("section " + quote(s.name) + " has no key 'result_dir'");
        out_.results_template = paths_.resolve(*result_dir);

        inf::Options& o = problem().options;
        if (auto q = s.reals("quantiles")) {
            // Written as a negation so that NaN, for which both comparisons are false, is refused
            // too.
            for (double p : *q)
                if (!(p > 0 && p < 1)) invalid(s.where("quantiles") + " holds " + std::to_string(p) + "; expected values in (0, 1)");
            o.quantiles = *q;
        }
        o.dic = s.boolean_or("dic", false);
        o.cpo = s.boolean_or("cpo", false);
        o.po = s.boolean_or("po", false);
        o.waic = o.po;  // the collector derives WAIC from the predictive ordinates
        o.marginal_densities = s.boolean_or("return_marginals", true);
        out_.outputs.hyperparameters = s.boolean_or("hyperpar", true);
        out_.outputs.marginal_likelihood = s.boolean_or("mlik", true);

        for (const char* key : {"q", "graph"})
            if (s.boolean_or(key, false)) unsupported(std::string("option ") + quote(key));
        // Only a config that decodes to false passes. Text that is not a boolean is treated as a
        // request for the option and refused as unsupported.
        if (s.has("config")) {
            auto v = io::decode_boolean(s.find("config")->value);
            if (!v || *v) unsupported("option 'config'");
        }
        if (s.boolean_or("gcpo.enable", false)) unsupported("option 'gcpo'");
    }

    // --- predictor ----------------------------------------------------------------------------

    void read_predictor() {
        const io::Section& s = *predictor_;
        // n is the length of eta and is compulsory. m is the number of rows of the observation
        // matrix, where 0 means that the observations look at eta directly.
        const std::int64_t n = size_value(s, "n", 0, 1);
        const std::int64_t m = size_value(s, "m", 0, 0);
        out_.n_eta = n;
        out_.m = m;
        n_obs_ = m > 0 ? m : n;
        // Offsets and fitted values may cover eta* and eta together, so the sum has to stay in
        // range as well as each part.
        if (m + n > kMaxSize) invalid("the predictor of " + std::to_string(m + n) + " elements is too long");
        has_response_.assign(static_cast<std::size_t>(n_obs_), false);

        // The predictor's noise: see kSmallestDroppedNoise.
        if (hyper_positions(s).count(0)) {
            // The check runs only if the section has a hyper0 record. A record without an initial
            // value takes 13.81551, which lies above the threshold, so being fixed is then enough.
            // The negated comparison also refuses NaN.
            const bool fixed = s.boolean_or("hyper0.fixed", false);
            const double initial = s.real_or("hyper0.initial", 13.81551);
            if (!fixed || !(initial >= kSmallestDroppedNoise))
                unsupported("a " + std::string(fixed ? "" : "free ") + "noise precision of the linear predictor" +
                            (fixed ? " below 1e4" : ""));
        }
        refuse_free_extra_hypers(s, 1, "the linear predictor");

        out_.outputs.predictor = s.boolean_or("compute", false);
        // Needs two switches: compute in the predictor section and return_marginals_predictor in
        // the problem section.
        problem().options.predictor_marginal_densities =
            out_.outputs.predictor && problem_->boolean_or("return_marginals_predictor", false);

        // Must precede read_observation_matrix, which splits the offsets stored here.
        read_offsets(s, n, m);
        if (m > 0) read_observation_matrix(s, n, m);
        else if (s.has("A")) invalid(s.where("A") + " is given although m is 0");
        if (auto link = paths_.file(s, "link_fitted_values")) read_link_file(*link, n, m);
    }

    // The offsets form one vector of m + n values: first those of eta*, then those of eta. With m
    // = 2 and n = 3, positions 0 and 1 belong to the observations and positions 2 to 4 to eta.
    // Without a file they are all zero.
    void read_offsets(const io::Section& s, std::int64_t n, std::int64_t m) {
        const std::int64_t rows = m + n;
        std::vector<double> o(static_cast<std::size_t>(rows), 0.0);
        if (auto path = paths_.file(s, "offset")) {
            const std::string what = describe("the offset file", *path);
            const io::Table t = io::read_table(*path, 2, what);
            // Exactly m + n rows, together with the refusal of repeated indices below, means that
            // a file sets each offset once and leaves no gap.
            if (t.rows != rows) invalid(what + ": has " + std::to_string(t.rows) + " rows; expected " + std::to_string(rows));
            std::vector<bool> seen(static_cast<std::size_t>(rows), false);
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t i = row_of(t, r, rows, what);
                if (seen[static_cast<std::size_t>(i)]) invalid(what + ": the index " + std::to_string(i) + " occurs twice");
                seen[static_cast<std::size_t>(i)] = true;
                const double v = t.at(r, 1);
                if (!std::isfinite(v)) invalid(what + ": the offset of row " + std::to_string(i) + " is not finite");
                o[static_cast<std::size_t>(i)] = v;
            }
        }
        out_.total_offset = o;
        problem().offset = Eigen::Map<const Eigen::VectorXd>(o.data() + m, n);
    }

    void read_observation_matrix(const io::Section& s, std::int64_t n, std::int64_t m) {
        const fs::path path = paths_.required_file(s, "A");
        const std::string what = describe("the observation matrix", path);
        const io::MatrixEntries a = io::read_matrix(path, what);
        if (a.rows != m || a.cols != n)
            invalid(what + ": is " + std::to_string(a.rows) + " x " + std::to_string(a.cols) + "; expected " +
                    std::to_string(m) + " x " + std::to_string(n));
        std::vector<Eigen::Triplet<double>> trip;
        trip.reserve(a.value.size());
        for (std::size_t k = 0; k < a.value.size(); ++k) {
            if (!std::isfinite(a.value[k])) invalid(what + ": holds a value that is not finite");
            trip.emplace_back(a.row[k], a.col[k], a.value[k]);
        }
        inf::SparseMatrix A(m, n);
        // setFromTriplets adds up entries that share a row and a column, so the file may list a
        // cell more than once.
        A.setFromTriplets(trip.begin(), trip.end());
        problem().A = A;

        // The first m offsets are the whole offsets of eta* = A eta + offsets of the observations;
        // the library adds A times the offsets of eta itself, so it is given the rest.
        const Eigen::Map<const Eigen::VectorXd> total(out_.total_offset.data(), m);
        // For example, with eta offsets 1 and 2, a row of A equal to (1, 1) and a total offset of
        // 5, the library adds 3 by itself and is given the remaining 2.
        problem().observation_offset = total - A * problem().offset;
    }

    void read_link_file(const fs::path& path, std::int64_t n, std::int64_t m) {
        const std::string what = describe("the link file", path);
        const io::Table t = io::read_table(path, 2, what);
        const std::int64_t rows = m + n;
        if (t.rows != n && t.rows != rows)
            invalid(what + ": has " + std::to_string(t.rows) + " rows; expected " + std::to_string(m > 0 ? rows : n));
        // NaN marks an element for which the file makes no choice; fitted_families then falls back
        // to other rules.
        link_.assign(static_cast<std::size_t>(rows), std::nan(""));
        // Without A the file covers eta; with A it may cover eta* and eta, or eta alone.
        const std::int64_t shift = (m > 0 && t.rows == n) ? m : 0;
        for (std::int64_t r = 0; r < t.rows; ++r) {
            // The limit is the file's own length, not m + n: a file that covers eta alone counts
            // from 0 within eta, and shift moves it behind eta*.
            const std::int64_t i = row_of(t, r, t.rows, what);
            // Stored unchecked, because the families are not read yet; fitted_families checks it
            // against their number.
            link_[static_cast<std::size_t>(shift + i)] = t.at(r, 1);
        }
    }

    // --- likelihoods --------------------------------------------------------------------------

    void read_data(const io::Section& s) {
        // Taken before the new family is added, so it is that family's 0-based number.
        const int fi = static_cast<int>(problem().families.size());
        inf::Family& fam = problem().families.emplace_back();

        const std::string lik = lower(s.text_or("likelihood", ""));
        const std::string owner = "likelihood " + quote(lik);
        std::string link_name;
        if (lik == "gaussian") {
            fam.likelihood = inf::Likelihood::Gaussian;
            link_name = "identity";
        } else if (lik == "poisson") {
            fam.likelihood = inf::Likelihood::Poisson;
            link_name = "log";
        } else if (lik == "binomial") {
            fam.likelihood = inf::Likelihood::Binomial;
            link_name = "logit";
        } else {
            unsupported(owner);
        }
        // Each likelihood comes with one link. Either key may leave it at default or name that
        // same link; anything else is refused.
        for (const char* key : {"link", "control_link.model"}) {
            const std::string link = lower(s.text_or(key, "default"));
            if (link != "default" && link != link_name) unsupported("link " + quote(link) + " of " + owner);
        }
        if (auto variant = s.text("variant"); variant && *variant != "0")
            unsupported("variant " + quote(*variant) + " of " + owner);

        if (fam.likelihood == inf::Likelihood::Gaussian) {
            fam.precision = read_hyper(s, 0, owner);
            refuse_free_extra_hypers(s, 1, owner);
        } else {
            // The Poisson and binomial likelihoods have no hyperparameter here, so even position 0
            // has to be fixed if it is given.
            refuse_free_extra_hypers(s, 0, owner);
        }

        read_response(s, fi);
    }

    // Adds one family's responses to the observation arrays shared by all families. A data section
    // need not cover all observations; those without a response in any section keep NaN and family
    // 0.
    void read_response(const io::Section& s, int fi) {
        inf::Observations& obs = problem().observations;
        // True only for the first data section, since there is at least one observation. Later
        // sections must not reset what earlier ones stored.
        if (obs.y.size() == 0) {
            obs.y = Eigen::VectorXd::Constant(n_obs_, std::nan(""));
            obs.family.assign(static_cast<std::size_t>(n_obs_), 0);
            obs.exposure = Eigen::VectorXd::Ones(n_obs_);
            obs.trials = Eigen::VectorXd::Ones(n_obs_);
            obs.scale = Eigen::VectorXd::Ones(n_obs_);
            obs.weights = Eigen::VectorXd::Ones(n_obs_);
        }
        const fs::path path = paths_.required_file(s, "filename");
        const std::string what = describe("the response file", path);
        const io::Table y = io::read_table(path, 2, what);
        // The observations that this section supplies. The attributes and weights files may list
        // others too, and those rows are skipped so that they do not overwrite another family's
        // values.
        std::vector<bool> mine(static_cast<std::size_t>(n_obs_), false);
        for (std::int64_t r = 0; r < y.rows; ++r) {
            const std::int64_t i = row_of(y, r, n_obs_, what);
            const double v = y.at(r, 1);
            // A NaN response does not claim the observation, so another data section may still
            // supply it.
            if (std::isnan(v)) continue;
            if (has_response_[static_cast<std::size_t>(i)])
                invalid(what + ": observation " + std::to_string(i) + " already has a response");
            has_response_[static_cast<std::size_t>(i)] = true;
            mine[static_cast<std::size_t>(i)] = true;
            obs.y[i] = v;
            obs.family[static_cast<std::size_t>(i)] = fi;
        }

        if (auto p = paths_.file(s, "attributes")) {
            const std::string what_a = describe("the attributes file", *p);
            // Columns 1 to 3 are exposure, trials and scale, after the index in column 0. The
            // fifth column must be there but is not used.
            const io::Table a = io::read_table(*p, 5, what_a);
            for (std::int64_t r = 0; r < a.rows; ++r) {
                const std::int64_t i = row_of(a, r, n_obs_, what_a);
                if (!mine[static_cast<std::size_t>(i)]) continue;
                obs.exposure[i] = a.at(r, 1);
                obs.trials[i] = a.at(r, 2);
                obs.scale[i] = a.at(r, 3);
            }
        }
        if (auto p = paths_.file(s, "weights")) {
            const std::string what_w = describe("the weights file", *p);
            const io::Table w = io::read_table(*p, 2, what_w);
            for (std::int64_t r = 0; r < w.rows; ++r) {
                const std::int64_t i = row_of(w, r, n_obs_, what_w);
                if (mine[static_cast<std::size_t>(i)]) obs.weights[i] = w.at(r, 1);
            }
        }
        // The file is accepted only when its second column is zero throughout, which asks for no
        // scaling.
        if (auto p = paths_.file(s, "lpscale")) {
            const std::string what_l = describe("the lp-scale file", *p);
            const io::Table l = io::read_table(*p, 2, what_l);
            for (std::int64_t r = 0; r < l.rows; ++r)
                if (l.at(r, 1) != 0) unsupported("scaling of the linear predictor (lp_scale)");
        }
    }

    // --- fixed effects ------------------------------------------------------------------------

    void read_linear(const io::Section& s) {
        const std::string label = s.text_or("label", s.name);
        inf::FixedEffect fe;
        fe.name = label;
        fe.mean = s.real_or("mean", 0.0);
        const double precision = s.real_or("precision", 0.001);
        if (!std::isfinite(fe.mean)) invalid(s.where("mean") + " is not finite");
        // The negated comparison refuses NaN as well as negative values.
        if (!(precision >= 0) || !std::isfinite(precision)) invalid(s.where("precision") + " must be a finite value >= 0");
        fe.precision = precision;  // 0: a flat prior
        // The effect's number, taken before it is appended. build_z uses it directly as the column
        // of Z.
        const auto j = static_cast<std::int64_t>(problem().fixed.size());
        problem().fixed.push_back(fe);
        out_.fixed.push_back(FixedBlock{s.name, label});

        const fs::path path = paths_.required_file(s, "covariates");
        const std::string what = describe("the covariate file", path);
        const io::Table t = io::read_table(path, 2, what);
        reserve_z(t.rows);
        for (std::int64_t r = 0; r < t.rows; ++r) {
            const std::int64_t row = row_of(t, r, out_.n_eta, what);
            const double v = t.at(r, 1);
            if (!std::isfinite(v)) invalid(what + ": the value of row " + std::to_string(row) + " is not finite");
            // Zeros are left out to keep Z sparse. A row listed twice is not an error: build_z
            // adds its values.
            if (v != 0) z_.push_back({row, true, j, 0, v});
        }
    }

    // --- random components --------------------------------------------------------------------

    void read_ffield(const io::Section& s) {
        const std::string label = s.text_or("label", s.name);
        const std::string model = lower(s.text_or("model", ""));
        const std::string owner = "random effect " + quote(label);
        inf::RandomBlock b;
        b.name = label;
        // Whether the block sums to zero when the section does not say so: yes for rw1, rw2 and
        // besag, no for iid and generic.
        bool constr_default = true;
        if (model == "iid") {
            b.model = inf::BlockModel::Iid;
            constr_default = false;
        } else if (model == "rw1") {
            b.model = inf::BlockModel::Rw1;
        } else if (model == "rw2") {
            b.model = inf::BlockModel::Rw2;
        } else if (model == "besag") {
            b.model = inf::BlockModel::Besag;
        } else if (model == "generic") {
            b.model = inf::BlockModel::Generic;
            constr_default = false;
        } else {
            unsupported("model " + quote(model) + " of " + owner);
        }

        const std::int64_t N = size_value(s, "n", 0, 1);
        const std::int64_t nrep = size_value(s, "nrep", 1, 1);
        const std::int64_t ngroup = size_value(s, "ngroup", 1, 1);
        if (ngroup > 1) unsupported("groups (ngroup = " + std::to_string(ngroup) + ") of " + owner);
        // Both factors are at most INT_MAX, so the product cannot overflow 64 bits before it is
        // compared.
        if (N * nrep > kMaxSize) invalid(owner + " has " + std::to_string(N * nrep) + " values; too many");
        const std::int64_t total = N * nrep;
        // The structure, graph and constraints describe one replicate of N values, while positions
        // in the covariate file run over all N * nrep.
        b.n = static_cast<int>(N);
        b.replicates = static_cast<int>(nrep);

        const bool constr = s.boolean_or("constr", constr_default);
        b.scale_model = s.boolean_or("scale.model", false);
        // NaN means that the section gives no value of its own.
        b.diagonal = s.real_or("diagonal", std::nan(""));
        if (b.model == inf::BlockModel::Rw1 || b.model == inf::BlockModel::Rw2) b.cyclic = s.boolean_or("cyclic", false);
        if (b.model == inf::BlockModel::Rw1 || b.model == inf::BlockModel::Rw2 || b.model == inf::BlockModel::Besag)
            b.sum_to_zero = constr;
        if (b.model == inf::BlockModel::Besag) {
            if (!s.boolean_or("adjust.for.con.comp", true)) unsupported("adjust.for.con.comp = false of " + owner);
            read_graph(s, b, N);
        }
        if (b.model == inf::BlockModel::Generic) {
            read_structure(s, b, N);
            const std::int64_t rankdef = s.integer_or("rankdef", 0);
            // Deficiency n is refused as well, since it would leave the structure with rank 0.
            if (rankdef < 0 || rankdef >= N) invalid(s.where("rankdef") + " must lie in [0, n)");
            b.rank_deficiency = static_cast<int>(rankdef);
        }
        // Must come before the sum-to-zero row is appended, because reading a file replaces both
        // parts of b.extra.
        read_extra_constraints(s, b, N);
        if (constr && (b.model == inf::BlockModel::Iid || b.model == inf::BlockModel::Generic)) {
            // The library ignores its own flag for these two models: the sum-to-zero row is added here.
            inf::Constraints& c = b.extra;
            // The row goes after any constraints read from the file: with one such constraint and
            // N = 3, A grows from 1 x 3 to 2 x 3 and ends with (1, 1, 1). Its right-hand side
            // stays at the zero set below.
            const Eigen::Index k = c.A.rows();
            Eigen::MatrixXd A(k + 1, N);
            Eigen::VectorXd e = Eigen::VectorXd::Zero(k + 1);
            if (k > 0) {
                A.topRows(k) = c.A;
                // An empty right-hand side stands for zeros, which e already holds.
                if (c.e.size()) e.head(k) = c.e;
            }
            A.row(k).setOnes();
            c.A = A;
            c.e = e;
        }
        b.precision = read_hyper(s, 0, owner);
        refuse_free_extra_hypers(s, 1, owner);

        RandomLayout info;
        info.directory = s.name;
        info.label = label;
        info.model = model;
        info.n = static_cast<int>(N);
        info.nrep = static_cast<int>(nrep);
        info.ids.resize(static_cast<std::size_t>(N));
        // Without a locations file the positions are labelled 1 to N.
        for (std::int64_t i = 0; i < N; ++i) info.ids[static_cast<std::size_t>(i)] = static_cast<double>(i + 1);
        if (auto p = paths_.file(s, "locations")) {
            const std::string what = describe("the locations file", *p);
            const io::Table t = io::read_table(*p, 1, what);
            if (t.rows != N) invalid(what + ": has " + std::to_string(t.rows) + " rows; expected n = " + std::to_string(N));
            info.ids = t.values;
            // The locations serve as labels in the results and do not enter the model, so for the
            // random walks uneven ones produce a note rather than an error.
            if ((b.model == inf::BlockModel::Rw1 || b.model == inf::BlockModel::Rw2) && !equally_spaced(info.ids))
                out_.notes.push_back(model + " " + quote(label) + " treats its " + std::to_string(N) +
                                     " positions as equally spaced; the spacing of their values is not used");
        }
        if (auto p = paths_.file(s, "id.names")) {
            const std::string what = describe("the id-names file", *p);
            auto names = io::read_id_names(*p, what);
            if (static_cast<std::int64_t>(names.size()) != N)
                invalid(what + ": has " + std::to_string(names.size()) + " names; expected n = " + std::to_string(N));
            info.names = std::move(names);
        }

        // The block's number is taken before the push below, and the entries of Z carry it until
        // build_z looks up where the block starts. Pushing the block earlier would shift the
        // number by one.
        const auto bi = static_cast<std::int64_t>(problem().blocks.size());
        read_block_rows(s, bi, total);
        problem().blocks.push_back(std::move(b));
        out_.blocks.push_back(std::move(info));
    }

    // Compares each step with the first: {1, 2, 4} has steps 1 and 2 and fails. Fewer than three
    // values have at most one step and pass.
    static bool equally_spaced(const std::vector<double>& v) {
        if (v.size() < 3) return true;
        const double step = v[1] - v[0];
        // The tolerance is relative to the first step. The tiny addend keeps it above zero when
        // that step is 0, so equal values still pass.
        for (std::size_t i = 2; i < v.size(); ++i)
            if (std::fabs((v[i] - v[i - 1]) - step) > 1e-8 * (std::fabs(step) + 1e-300)) return false;
        return true;
    }

    // Builds the adjacency matrix with a 1 for each listed neighbour. The neighbours of node i are
    // the slice of g.neighbours from offsets[i] up to, but not including, offsets[i + 1].
    void read_graph(const io::Section& s, inf::RandomBlock& b, std::int64_t N) {
        const fs::path path = paths_.required_file(s, "graph");
        const std::string what = describe("the graph file", path);
        const velmor::sections::Graph g = io::read_graph(path, what);
        if (g.n != N) invalid(what + ": has " + std::to_string(g.n) + " nodes; expected n = " + std::to_string(N));
        std::vector<Eigen::Triplet<double>> trip;
        trip.reserve(g.neighbours.size());
        for (std::int32_t i = 0; i < g.n; ++i)
            for (std::int64_t k = g.offsets[static_cast<std::size_t>(i)]; k < g.offsets[static_cast<std::size_t>(i) + 1]; ++k)
                trip.emplace_back(i, g.neighbours[static_cast<std::size_t>(k)], 1.0);
        b.graph.resize(N, N);
        b.graph.setFromTriplets(trip.begin(), trip.end());
    }

    // Reads the N x N structure matrix of a generic block. The size is checked against the
    // section's n before the entries are placed, and cells listed more than once are added up.
    void read_structure(const io::Section& s, inf::RandomBlock& b, std::int64_t N) {
        const fs::path path = paths_.required_file(s, "Cmatrix");
        const std::string what = describe("the structure matrix", path);
        const io::MatrixEntries c = io::read_matrix(path, what);
        if (c.rows != N || c.cols != N)
            invalid(what + ": is " + std::to_string(c.rows) + " x " + std::to_string(c.cols) + "; expected n x n = " +
                    std::to_string(N) + " x " + std::to_string(N));
        std::vector<Eigen::Triplet<double>> trip;
        trip.reserve(c.value.size());
        for (std::size_t k = 0; k < c.value.size(); ++k) {
            if (!std::isfinite(c.value[k])) invalid(what + ": holds a value that is not finite");
            trip.emplace_back(c.row[k], c.col[k], c.value[k]);
        }
        b.structure.resize(N, N);
        b.structure.setFromTriplets(trip.begin(), trip.end());
    }

    // Fills b.extra from a single column of numbers; without the key it stays as it was. With N =
    // 3, a file of 8 values gives K = 2: the first six are the two rows of A, row by row, and the
    // last two are the right-hand sides.
    void read_extra_constraints(const io::Section& s, inf::RandomBlock& b, std::int64_t N) {
        auto path = paths_.file(s, "extraconstraint");
        if (!path) return;
        const std::string what = describe("the extra-constraint file", *path);
        const io::Table t = io::read_table(*path, 1, what);
        // K constraints of N values each, then their K right-hand sides.
        if (t.rows == 0 || t.rows % (N + 1) != 0)
            invalid(what + ": has " + std::to_string(t.rows) + " values; expected a multiple of n + 1 = " + std::to_string(N + 1));
        const std::int64_t K = t.rows / (N + 1);
        Eigen::MatrixXd A(K, N);
        Eigen::VectorXd e(K);
        for (std::int64_t k = 0; k < K; ++k)
            for (std::int64_t i = 0; i < N; ++i) A(k, i) = t.values[static_cast<std::size_t>(k * N + i)];
        for (std::int64_t k = 0; k < K; ++k) e[k] = t.values[static_cast<std::size_t>(K * N + k)];
        if (!A.allFinite() || !e.allFinite()) invalid(what + ": holds a value that is not finite");
        b.extra.A = A;
        b.extra.e = e;
    }

    // Which rows of eta carry which position of the block, with their weights.
    void read_block_rows(const io::Section& s, std::int64_t block, std::int64_t total) {
        const std::int64_t n = out_.n_eta;
        // One weight per row of eta. Rows that the file leaves out keep weight 1, and a row listed
        // twice takes its last value.
        std::vector<double> weight(static_cast<std::size_t>(n), 1.0);
        if (auto p = paths_.file(s, "weights")) {
            const std::string what = describe("the weights file", *p);
            const io::Table w = io::read_table(*p, 2, what);
            for (std::int64_t r = 0; r < w.rows; ++r) {
                const std::int64_t row = row_of(w, r, n, what);
                const double v = w.at(r, 1);
                if (!std::isfinite(v)) invalid(what + ": the weight of row " + std::to_string(row) + " is not finite");
                weight[static_cast<std::size_t>(row)] = v;
            }
        }
        if (auto p = paths_.file(s, "covariates")) {
            const std::string what = describe("the covariate file", *p);
            const io::Table t = io::read_table(*p, 2, what);
            reserve_z(t.rows);
            for (std::int64_t r = 0; r < t.rows; ++r) {
                const std::int64_t row = row_of(t, r, n, what);
                const double pos = t.at(r, 1);
                // A position of -1 marks a row of eta that the block does not touch, so it is
                // taken out before the range check.
                if (pos == -1) continue;
                const std::int64_t position = io::index_value(pos, total, what, r);
                // A zero weight has the same effect as no entry, so none is stored.
                const double w = weight[static_cast<std::size_t>(row)];
                if (w != 0) z_.push_back({row, false, block, position, w});
            }
        } else {
            // Without a covariate file row j of eta carries position j.
            for (std::int64_t row = 0; row < std::min(n, total); ++row) {
                // If the block is shorter than eta, the remaining rows get no entry from it; if it
                // is longer, its last positions are tied to no row.
                const double w = weight[static_cast<std::size_t>(row)];
                if (w != 0) z_.push_back({row, false, block, row, w});
            }
        }
    }

    // --- closing sections ---------------------------------------------------------------------

    void read_closing_sections() {
        if (auto it = closing_.find("lincomb"); it != closing_.end() && it->second->integer_or("count", 0) > 0)
            unsupported("linear combinations");
        // Runs after the data and ffield sections because theta is matched against the free
        // hyperparameters they created.
        if (auto it = closing_.find("mode"); it != closing_.end()) read_mode(*it->second);
    }

    // Starting values of the free hyperparameters, or (with fixed) their values.
    void read_mode(const io::Section& s) {
        auto theta = s.reals("theta");
        // Without theta the section changes nothing, and its fixed key is not read either.
        if (!theta || theta->empty()) return;
        // The order defines what theta means: first the free Gaussian precisions in the order of
        // the data sections, then the free block precisions in the order of the ffield sections.
        // The pointers stay valid because neither list grows during this call.
        std::vector<inf::Hyperparameter*> free;
        for (inf::Family& f : problem().families)
            if (f.likelihood == inf::Likelihood::Gaussian && !f.precision.fixed) free.push_back(&f.precision);
        for (inf::RandomBlock& b : problem().blocks)
            if (!b.precision.fixed) free.push_back(&b.precision);
        // Hyperparameters fixed in their own section take no value, so three precisions with one
        // fixed need a theta of two.
        if (theta->size() != free.size())
            invalid(s.where("theta") + " holds " + std::to_string(theta->size()) + " values; the model has " +
                    std::to_string(free.size()) + " free hyperparameters");
        const bool fixed = s.boolean_or("fixed", false);
        for (std::size_t j = 0; j < free.size(); ++j) {
            if (!std::isfinite((*theta)[j])) invalid(s.where("theta") + " holds a value that is not finite");
            free[j]->initial = (*theta)[j];
            free[j]->fixed = fixed;
        }
    }

    // --- the latent layout and what follows from it -------------------------------------------

    void finish() {
        build_z();

        fitted_families();
        hyper_tags();
    }

    // Z in compressed columns, as a list of triplets would give it: the entries counted and placed
    // by column, each column's rows sorted and the entries of a repeated (row, column) summed.
    void build_z() {
        inf::Problem& p = problem();
        const std::int64_t cols = p.latent_size();
        // One more element than there are columns. It first holds counts, each shifted one place
        // to the right, and after the running sum start[c] to start[c + 1] is the range of column
        // c.
        std::vector<std::int64_t> start(static_cast<std::size_t>(cols) + 1, 0);
        // Fixed effect j is column j; a random entry lies at its position behind the start of its
        // block. Both passes over z_ use this function, so the counts and the placement agree.
        auto column = [&](const ZEntry& e) {
            return e.fixed ? e.index : p.block_start(static_cast<std::size_t>(e.index)) + e.position;
        };
        for (const ZEntry& e : z_) ++start[static_cast<std::size_t>(column(e)) + 1];
        // Column counts 2, 0 and 3 are held as {0, 2, 0, 3} and become {0, 2, 2, 5}; the empty
        // column gets an empty range.
        for (std::int64_t c = 0; c < cols; ++c) start[static_cast<std::size_t>(c) + 1] += start[static_cast<std::size_t>(c)];
        std::vector<std::pair<int, double>> entries(z_.size());
        // The next free place in each column. It is a copy because start is still needed below to
        // find the ranges.
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (const ZEntry& e : z_)
            entries[static_cast<std::size_t>(next[static_cast<std::size_t>(column(e))]++)] = {static_cast<int>(e.row), e.value};
        // The entries now live in the other array, so this list is released before the final
        // arrays grow.
        z_.clear();
        z_.shrink_to_fit();
        std::vector<int> outer(static_cast<std::size_t>(cols) + 1, 0), inner;
        std::vector<double> values;
        inner.reserve(entries.size());
        values.reserve(entries.size());
        for (std::int64_t c = 0; c < cols; ++c) {
            const auto first = entries.begin() + start[static_cast<std::size_t>(c)];
            const auto last = entries.begin() + start[static_cast<std::size_t>(c) + 1];
            // Files usually list rows in order, and then the sort is skipped. It is stable, so
            // values for the same row are added in the order they were read.
            if (!std::is_sorted(first, last, [](const auto& a, const auto& b) { return a.first < b.first; }))
                std::stable_sort(first, last, [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto it = first; it != last; ++it) {
                // The size test makes sure that the last stored entry belongs to this column.
                // Without it, a column starting with the row that ended the previous one would be
                // added to that column. Example: the entries (2, 1.5), (0, 1), (2, 0.5) sort to
                // rows 0, 2, 2 and are stored as (0, 1), (2, 2).
                if (static_cast<int>(inner.size()) > outer[static_cast<std::size_t>(c)] && inner.back() == it->first) {
                    values.back() += it->second;
                } else {
                    inner.push_back(it->first);
                    values.push_back(it->second);
                }
            }
            // Taken after merging, so it may be smaller than start[c + 1].
            outer[static_cast<std::size_t>(c) + 1] = static_cast<int>(inner.size());
        }
        p.Z = Eigen::Map<const inf::SparseMatrix>(out_.n_eta, cols, static_cast<Eigen::Index>(inner.size()), outer.data(),
                                                  inner.data(), values.data());
    }

    // The family whose inverse link makes each reported predictor element a fitted value: the
    // link file's choice, else the observation's own family, else the first.
    void fitted_families() {
        inf::Problem& p = problem();
        const std::int64_t m = out_.m;
        // With an observation matrix the reported elements are the m of eta* followed by the n of
        // eta; without one they are eta alone.
        const std::int64_t reported = m > 0 ? m + out_.n_eta : out_.n_eta;
        const auto nfam = static_cast<std::int64_t>(p.families.size());
        p.fitted_family.assign(static_cast<std::size_t>(reported), 0);
        for (std::int64_t i = 0; i < reported; ++i) {
            int f = 0;
            const double l = link_.empty() ? std::numeric_limits<double>::quiet_NaN() : link_[static_cast<std::size_t>(i)];
            if (!std::isnan(l)) {
                // The number is checked only here, where the count of families is final.
                f = static_cast<int>(io::index_value(l, nfam, "the link file", i));
            } else if (i < n_obs_ && has_response_[static_cast<std::size_t>(i)]) {
                // With an observation matrix only the first m elements are observations, so the
                // eta part stays at family 0 unless the link file chooses another.
                f = p.observations.family[static_cast<std::size_t>(i)];
            }
            p.fitted_family[static_cast<std::size_t>(i)] = f;
        }
    }

    // The names of the results, and of the hyperparameters in the fit's messages (their internal scale).
    void hyper_tags() {
        inf::Problem& p = problem();
        // Gaussian families come first and blocks second, the same order as in read_mode. Unlike
        // there, fixed precisions are listed too.
        for (std::size_t f = 0; f < p.families.size(); ++f) {
            if (p.families[f].likelihood != inf::Likelihood::Gaussian) continue;
            std::string who = "the Gaussian observations";
            // The number counts all families, not just the Gaussian ones: a Gaussian section after
            // a Poisson one is [2].
            if (p.families.size() > 1) who += "[" + std::to_string(f + 1) + "]";
            out_.hyper_tags.push_back({"Precision for " + who, "Log precision for " + who});
            p.families[f].precision.name = out_.hyper_tags.back().internal;
        }
        for (inf::RandomBlock& b : p.blocks) {
            out_.hyper_tags.push_back({"Precision for " + b.name, "Log precision for " + b.name});
            b.precision.name = out_.hyper_tags.back().internal;
        }
    }
};

}  // namespace

Assembled assemble(const io::ModelIni& ini, const fs::path& ini_path) {
    Assembler a(ini, ini_path);
    return a.run();
}

}  // namespace velmor::engine
