// Whether a point on a line lies in the basin of a known mode, walking there by the steps that a
// search along the line takes.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmor::inference {

// The step that a search for the maximum of a function on a line takes from a point where its
// slope is g and its curvature c: the Newton step where it is concave, at most `cap` long, and
// `cap` where it is not (no mode lies where a function is convex, and the search's line search
// goes as far as its cap there).
inline double line_step(double g, double c, double cap) {
    const double s = c < 0 ? g / -c : std::copysign(cap, g);
    if (!std::isfinite(s) || g == 0) return 0.0;
    return std::clamp(s, -cap, cap);
}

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

// Whether the search along the line from z, where f is `value` with slope `slope` and curvature
// `curvature` (its central differences over h), ends at the mode n: it walks the search's own
// steps (line_step, at most `cap` long) towards n, reading the slope at each point from a
// one-sided difference over h and the curvature from the change of the slope since the point
// before, and answers yes once a step would come within n.reach of n or reach a point of the
// chain along which n's own ascent rose to it. That chain is the tail of n.path next to n: points
// each farther out on z's side than the one after it, lower, and at most `cap` from it (the
// points within n.reach of n are taken as n, where rounding may order their values either way).
// At every point it stands, f must lie below n and rise towards n, both along the step and along
// the slope there: a mode between z and n makes f fall on the way to n, and the walk stops on
// any point of such a stretch, as a search that stood there would turn back; only a mode whose
// rise and fall both fit between two points of the walk escapes it, as it escapes the search,
// whose steps those are. The answer no (also after `steps` steps) says nothing about where the
// search from z ends.
template <class F>
bool walks_to(F&& f, double z, double value, double slope, double curvature, const LineMode& n, double cap, double h,
              int steps = 200) {
    const double way = n.at > z ? 1.0 : -1.0;
    if (!(n.value > value) || !(cap > 0) || !(h > 0)) return false;
    std::vector<LinePoint> chain{{n.at, n.value}};  // from n outwards
    for (auto p = n.path.rbegin(); p != n.path.rend(); ++p) {
        if (std::fabs(p->at - n.at) <= n.reach) continue;
        const double out = chain.back().at - p->at;
        if (!(out * way > 0 && std::fabs(out) <= cap && p->value < chain.back().value)) break;
        chain.push_back(*p);
    }
    double at = z, below = value, g = slope;
    for (int k = 0; k < steps; ++k) {
        const double length = line_step(g, curvature, cap) * way;
        if (!(length > 0)) return false;  // the search would not step towards n
        if (std::fabs(at - n.at) <= n.reach) return true;
        // The point of the chain nearest ahead (n itself at the latest).
        const auto ahead = std::find_if(chain.rbegin(), chain.rend(),
                                        [&](const LinePoint& c) { return (c.at - at) * way > 0; });
        if (std::fabs(ahead->at - at) <= length) return ahead->value > below;
        const double next = at + way * length;
        if (std::fabs(next - n.at) <= n.reach) return true;
        const double v = f(next);
        if (!(v > below && v < n.value)) return false;
        const double rise = f(next + way * h);
        if (!(rise > v)) return false;
        const double g_next = way * (rise - v) / h;
        curvature = (g_next - g) / (next - at);
        at = next;
        below = v;
        g = g_next;
    }
    return false;
}

}  // namespace velmor::inference
