// Whether a point on a line lies in the basin of a known mode, from values of the function alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmor::inference {

// A point where an ascent stood on the line, and the function's value there.
struct LinePoint {
    double at = 0, value = 0;
};

// A mode on the line: where it lies, its value, how far from it a point counts as at it, and the
// points from which an ascent rose to it, in the order it stood at them.
struct LineMode {
    double at = 0, value = 0, reach = 0;
    std::vector<LinePoint> path;
};

// Whether an ascent of f from z, where f is `value` and rises in the direction `ascent` (its sign),
// ends at the mode n: n lies that way and above z, and f rises at every step from z towards n,
// each at most `step` long, until a step comes within n.reach of n or lands on a point of the chain
// along which n's own ascent rose to it. That chain is the tail of n.path next to n: points each
// farther out on z's side than the one after it, lower, and at most `step` from it (the points
// within n.reach of n are taken as n, where rounding may order their values either way). On a line
// a mode between z and n would need f to fall on the way, so an ascent whose steps are at most
// `step` long cannot see one between points that close either. Where f does not rise at a step (or
// is not finite there), the answer is no, and says nothing about where an ascent from z ends.
// Evaluates f only at the steps short of the chain.
template <class F>
bool walks_to(F&& f, double z, double value, double ascent, const LineMode& n, double step) {
    const double toward = n.at - z;
    if (!(n.value > value) || !(toward * ascent > 0) || !(step > 0)) return false;
    std::vector<LinePoint> chain{{n.at, n.value}};  // from n outwards
    for (auto p = n.path.rbegin(); p != n.path.rend(); ++p) {
        if (std::fabs(p->at - n.at) <= n.reach) continue;
        const double out = chain.back().at - p->at;
        if (!(out * toward > 0 && std::fabs(out) <= step && p->value < chain.back().value)) break;
        chain.push_back(*p);
    }
    double at = z, below = value;
    while (!(std::fabs(at - n.at) <= n.reach)) {
        // The point of the chain nearest ahead (n itself at the latest).
        const auto ahead = std::find_if(chain.rbegin(), chain.rend(),
                                        [&](const LinePoint& c) { return (c.at - at) * toward > 0; });
        if (std::fabs(ahead->at - at) <= step) return ahead->value > below;
        at += std::copysign(step, toward);
        const double v = f(at);
        if (!(v > below)) return false;
        below = v;
    }
    return true;
}

}  // namespace velmor::inference
