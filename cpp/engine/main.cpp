// keld: the engine program bundled with velmor.
//
//   keld [-s] [-v] [-t<threads>] [-P classic|twostage|compact] Model.ini
//
// Reads the model description and its data files, fits the model (empirical Bayes: the
// hyperparameters at the mode of their Laplace-approximated posterior, Gaussian marginals of
// the latent field there), writes the first free results directory of the template in
// Model.ini and marks it complete with `.ok`. Progress goes to standard output, errors to
// standard error. Exit status: 0 done, 1 failed (a hyperparameter search that stops short of
// the mode included; nothing is written then), 2 bad command line, 3 a model
// the bundled engine does not fit (one line "not supported by the bundled engine: ...").
#include "assemble.hpp"
#include "results.hpp"

#include "velmor/core/engine_io/model_ini.hpp"
#include "velmor/core/inference/model.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
namespace engine = velmor::engine;

// Printed at the start of a run and handed to write_results through RunReport, which puts it in
// .gitid, so a change here shows in the results as well as in the log.
constexpr const char* kVersion = "keld (velmor bundled engine) 1.0";

// run returns only kDone and reports trouble by throwing; main turns what it catches into the
// other values.
enum Exit { kDone = 0, kFailed = 1, kUsage = 2, kUnsupported = 3 };

// The initial values hold for options that are not given. Without -t the threads are "0:1", which
// thread_count reads as 0, one thread per core.
struct CommandLine {
    bool silent = false;
    bool verbose = false;
    std::string threads = "0:1";
    std::string mode = "compact";
    fs::path model_ini;
};

// Thrown only while the arguments are parsed. main catches it apart from all other errors, because
// it alone is followed by the usage line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "N" or "N:M" with decimal N and M.
bool valid_threads(const std::string& s) {
    // The first colon splits the string, so "0:1:2" leaves "1:2" as the second part, which fails
    // on its own colon. The limit of six digits per part keeps std::stoi in thread_count within
    // the range of int.
    const std::size_t colon = s.find(':');
    auto digits = [](const std::string& part) {
        return !part.empty() && part.size() <= 6 && part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (colon == std::string::npos) return digits(s);
    return digits(s.substr(0, colon)) && digits(s.substr(colon + 1));
}

// Options and the path may come in any order, and an option given twice keeps its last value. The
// first argument that does not fit ends the parse with UsageError.
CommandLine parse_command_line(int argc, char** argv) {
    CommandLine cl;
    std::optional<std::string> path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-s") {
            cl.silent = true;
        } else if (a == "-v") {
            cl.verbose = true;
        } else if (a.rfind("-t", 0) == 0) {
            // "-t4" and "-t 4" both give "4": text after the two letters is used first, otherwise
            // ++i consumes the next argument so that the loop does not take it for the path. A
            // trailing "-t" gives "", which valid_threads rejects.
            cl.threads = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if (!valid_threads(cl.threads)) throw UsageError("-t takes a thread count such as 0:1, not '" + cl.threads + "'");
        } else if (a.rfind("-P", 0) == 0) {
            // Accepts the same two spellings as -t. A missing value becomes "", which matches none
            // of the three names and is refused by the test below.
            cl.mode = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if (cl.mode != "classic" && cl.mode != "twostage" && cl.mode != "compact")
                throw UsageError("-P takes classic, twostage or compact, not '" + cl.mode + "'");
        } else if (a.size() > 1 && a[0] == '-') {
            // -s and -v are compared whole, so "-sv" ends up here. A lone "-" has size 1, passes
            // this test and is taken as the path.
            throw UsageError("unknown option '" + a + "'");
        } else if (path) {
            throw UsageError("more than one model description: '" + *path + "' and '" + a + "'");
        } else {
            path = a;
        }
    }
    if (!path) throw UsageError("no model description (Model.ini) given");
    cl.model_ini = *path;
    return cl;
}

class Log {
public:
    explicit Log(const CommandLine& cl) : silent_(cl.silent), verbose_(cl.verbose) {}

    void line(const std::string& s) const {
        // std::endl flushes every line, so progress can be followed during a long fit even when
        // the output goes to a file.
        if (!silent_) std::cout << s << std::endl;
    }
    void detail(const std::string& s) const {
        if (verbose_ && !silent_) std::cout << "  " << s << std::endl;
    }
    // Static and independent of -s: main needs it before any Log exists, and errors must appear in
    // a silent run too. Flushing standard output first keeps the progress lines ahead of the error
    // when both streams go to the same place.
    static void error(const std::string& s) {
        std::cout.flush();
        std::cerr << s << std::endl;
    }

private:
    bool silent_;
    bool verbose_;
};

// A hyperparameter search that ended short of the mode: no results are written.
class SearchStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Meant for a fit whose status is not Converged, as run checks first: any status other than
// IterationLimit is worded as a search that found no better step.
std::string stopped_line(const velmor::inference::Fit& fit, const velmor::inference::Problem& problem) {
    std::string why = fit.mode_status == velmor::inference::ModeStatus::IterationLimit
                          ? "its " + std::to_string(problem.options.max_optimiser_iterations) + " iterations ran out"
                          : "no step from there increased log p(theta | y)";
    // Room enough for both uses: one theta value with its separator, and later the two short
    // numbers with the words between them. The text is copied into a string before the buffer is
    // used again.
    char buf[64];
    std::string where;
    for (Eigen::Index j = 0; j < fit.theta_mode.size(); ++j) {
        std::snprintf(buf, sizeof buf, "%s%.6g", j ? ", " : "", fit.theta_mode[j]);
        where += buf;
    }
    std::snprintf(buf, sizeof buf, "%.3g above the tolerance %.3g", fit.mode_gradient, problem.options.optimiser_tolerance);
    return "the hyperparameter search stopped before the mode at theta = (" + where + "), largest gradient component " +
           buf + ": " + why;
}

// The threads of "-tN:M": N, with 0 meaning one per core (M, the threads per factorisation of
// other engines, is accepted and not used: the factorisations here run on one thread).
int thread_count(const std::string& threads) {
    // Relies on valid_threads having passed the string. "8:1" gives 8; without a colon find
    // returns npos and substr keeps the whole string.
    const int n = std::stoi(threads.substr(0, threads.find(':')));
    return n == 0 ? 0 : n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string seconds(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

// Reads, fits, then writes, with each stage timed on its own. Nothing is caught for good here, so
// every failure reaches the handlers in main.
int run(const CommandLine& cl) {
    const Log log(cl);
    const auto t0 = std::chrono::steady_clock::now();
    log.line(std::string(kVersion) + ": " + cl.model_ini.string() + " (mode " + cl.mode + ", threads " + cl.threads + ")");

    const velmor::engine_io::ModelIni ini = velmor::engine_io::read_model_ini(cl.model_ini);
    engine::Assembled model = engine::assemble(ini, cl.model_ini);
    // Both options are set after assemble, which returns the problem they belong to, and before
    // the fit, which reads them.
    model.problem.options.threads = thread_count(cl.threads);
    model.problem.options.predictor_summaries = model.outputs.predictor;  // written only then
    for (const std::string& note : model.notes) log.line("note: " + note);
    const double t_read = seconds_since(t0);
    log.line("read the model: " + std::to_string(model.problem.observations.y.size()) + " observations, " +
             std::to_string(model.problem.fixed.size()) + " fixed effects, " + std::to_string(model.problem.blocks.size()) +
             " random effects, latent field of " + std::to_string(model.problem.latent_size()) + " values");

    const auto t1 = std::chrono::steady_clock::now();
    // The callback sends the library's progress lines to detail, so they show only with -v and
    // without -s.
    const velmor::inference::Fit fit = velmor::inference::fit(model.problem, [&](const std::string& s) { log.detail(s); });
    const double t_fit = seconds_since(t1);
    for (const std::string& w : fit.warnings) log.line("warning: " + w);
    log.line("fitted in " + seconds(t_fit) + " s: " + std::to_string(fit.optimiser_iterations) + " optimiser iterations, " +
             std::to_string(fit.laplace_evaluations) + " Laplace approximations");
    const velmor::inference::Timing& time = fit.timing;
    // A negative time leaves this line out; a time of 0 still prints it.
    if (time.further_starts >= 0)
        log.line("further starts: added " + seconds(time.further_starts) + " s and " +
                 std::to_string(fit.further_search_evaluations) + " Laplace approximations after the first search, which took " +
                 seconds(time.first_search) + " s and " + std::to_string(fit.first_search_evaluations) +
                 "; the whole fit took " + seconds(time.total) + " s and " + std::to_string(fit.laplace_evaluations));
    if (fit.unnamed_modes > 0)
        log.line("modes of log p(theta | y) more than 10 below the highest, not named: " +
                 std::to_string(fit.unnamed_modes));
    // "other" is the total less the five named parts, so the figures on this line add up to
    // time.total.
    log.line("time of the fit: setup " + seconds(time.setup) + " s, line search with the likelihood's assembly " +
             seconds(time.line_search) + " s, assembly " + seconds(time.assembly) + " s, factorisation " +
             seconds(time.factorisation) + " s, selected inverse " + seconds(time.selected_inverse) + " s, other " +
             seconds(time.total - time.setup - time.line_search - time.assembly - time.factorisation -
                     time.selected_inverse) +
             " s");

    // Placed after the log lines, so the timings and warnings of a stopped search are still shown,
    // and before the results directory is created, so a stopped search uses up no directory
    // number.
    if (fit.mode_status != velmor::inference::ModeStatus::Converged) throw SearchStopped(stopped_line(fit, model.problem));

    const auto t2 = std::chrono::steady_clock::now();
    // Outside the try block: if creation itself throws, there is no directory of this run to
    // remove.
    const fs::path dir = engine::create_results_directory(model.results_template);
    try {
        engine::RunReport report{kVersion,
                                 {"Read the model: " + seconds(t_read) + " s", "Fit: " + seconds(t_fit) + " s"}};
        engine::write_results(dir, model, fit, report);
    } catch (...) {
        // The error_code overload keeps a failed removal from throwing a filesystem error in place
        // of the original exception, which is then rethrown unchanged.
        std::error_code ec;
        fs::remove_all(dir, ec);  // never leave a partial directory behind
        throw;
    }
    log.line("wrote " + dir.string() + " in " + seconds(seconds_since(t2)) + " s");
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    try {
        cl = parse_command_line(argc, argv);
    } catch (const UsageError& e) {
        Log::error(std::string("keld: ") + e.what());
        Log::error("usage: keld [-s] [-v] [-t<threads>] [-P classic|twostage|compact] Model.ini");
        return kUsage;
    }
    try {
        // The specific handlers must stay ahead of std::exception, which would otherwise catch
        // them first: Unsupported would then lose its own message and status 3.
        return run(cl);
    } catch (const engine::Unsupported& e) {
        Log::error(std::string("not supported by the bundled engine: ") + e.what());
        return kUnsupported;
    } catch (const velmor::engine_io::InputError& e) {
        Log::error(std::string("keld: ") + e.what());
    } catch (const SearchStopped& e) {
        Log::error(std::string("keld: ") + e.what());
    } catch (const velmor::inference::InferenceError& e) {
        Log::error(std::string("keld: the fit failed: ") + e.what());
    } catch (const std::bad_alloc&) {
        Log::error("keld: out of memory");
    } catch (const std::exception& e) {
        Log::error(std::string("keld: ") + e.what());
    }
    // Reached from every handler above that prints without returning.
    return kFailed;
}
