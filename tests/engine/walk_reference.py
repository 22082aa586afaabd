"""The posterior of y = intercept + walk + noise in decimal arithmetic, beside which double
precision's rounding is nothing, whatever the ratio of the walk's precision to the noise's and
however long a stretch without responses; and the Laplace approximation of counts on such a walk,
in the same arithmetic."""

import decimal

import numpy as np


def decimal_walk_posterior(y, order, log_tau, log_kappa, *, variances=False, scale=None, digits=50):
    """log p(y | theta), the posterior mean of eta and (with `variances`) its variances, for a flat
    intercept, an rw1 or rw2 (`order`) of precision kappa over the len(y) nodes under its
    sum-to-zero constraint (the line of an rw2 flat), noise of precision tau at the nodes whose y is
    not NaN (times `scale` at each node, the gaussian scales): eta is flat along the walk's null
    space and N(0, (kappa R)^+) on the range of R, so that its posterior precision is
    P = kappa D'D + tau diag(seen scale) (the responses identify the null space). A banded LDL'
    of P and the recursions for its inverse on the band, in decimal arithmetic of `digits`
    digits."""
    with decimal.localcontext() as ctx:
        ctx.prec = digits
        Dec = decimal.Decimal
        n, b = len(y), order
        seen = ~np.isnan(y)
        tau, kappa = Dec(float(np.exp(log_tau))), Dec(float(np.exp(log_kappa)))
        noise = [tau * Dec(float(s)) for s in (np.ones(n) if scale is None else scale)]
        rows = [Dec(1), Dec(-1)] if order == 1 else [Dec(1), Dec(-2), Dec(1)]
        band = [[Dec(0)] * (b + 1) for _ in range(n)]  # band[i][k] = P(i, i - k)
        for r in range(n - order):
            for a in range(order + 1):
                for c in range(a + 1):
                    band[r + a][a - c] += kappa * rows[a] * rows[c]
        z = [p * Dec(float(v)) if s else Dec(0) for v, s, p in zip(y, seen, noise)]
        for i in np.flatnonzero(seen):
            band[i][0] += noise[i]
        L = [[Dec(0)] * (b + 1) for _ in range(n)]  # L[i][k] = L(i, i - k)
        d = [Dec(0)] * n
        for i in range(n):
            for k in range(min(b, i), 0, -1):
                j = i - k
                s = band[i][k] - sum(L[i][i - m] * d[m] * L[j][j - m] for m in range(max(0, i - b), j))
                L[i][k] = s / d[j]
            d[i] = band[i][0] - sum(L[i][k] ** 2 * d[i - k] for k in range(1, min(b, i) + 1))
        mean = list(z)
        for i in range(n):
            mean[i] -= sum(L[i][k] * mean[i - k] for k in range(1, min(b, i) + 1))
        mean = [mean[i] / d[i] for i in range(n)]
        for i in reversed(range(n)):
            mean[i] -= sum(L[i + k][k] * mean[i + k] for k in range(1, min(b, n - 1 - i) + 1))

        # log p(y | theta): the Gaussian densities at the mean, the intercept flat in its
        # coefficient (1 / sqrt(n) of the orthonormal one), |R|_+ = n for rw1 and n^2 (n^2 - 1) / 12
        # for rw2.
        quad = sum(noise[i] * (Dec(float(y[i])) - mean[i]) ** 2 for i in np.flatnonzero(seen))
        for r in range(n - order):
            quad += kappa * sum(rows[a] * mean[r + a] for a in range(order + 1)) ** 2
        log_2pi = (2 * Dec(np.pi)).ln()
        log_det_r = Dec(n).ln() if order == 1 else (Dec(n) ** 2 * (Dec(n) ** 2 - 1) / 12).ln()
        value = (sum(noise[i].ln() - log_2pi for i in np.flatnonzero(seen)) + (n - order) * (kappa.ln() - log_2pi)
                 + n * log_2pi + log_det_r - Dec(n).ln() - sum(v.ln() for v in d) - quad) / 2
        mean = np.array([float(v) for v in mean])
        if not variances:
            return float(value), mean

        # Z = P^-1 on the band, from the last node: Z(i, j) = -sum_k L(k, i) Z(k, j) for j > i,
        # Z(i, i) = 1 / d_i - sum_k L(k, i) Z(k, i), k over the band below i.
        Z = [dict() for _ in range(n)]
        for i in reversed(range(n)):
            below = range(i + 1, min(n, i + b + 1))
            for j in reversed(below):
                Z[i][j] = -sum(L[k][k - i] * Z[min(k, j)][max(k, j)] for k in below)
            Z[i][i] = 1 / d[i] - sum(L[k][k - i] * Z[i][k] for k in below)
        return float(value), mean, np.array([float(Z[i][i]) for i in range(n)])


def decimal_walk_laplace(y, order, log_kappa, *, family="poisson", trials=None, digits=60):
    """log p(y | kappa) by the Laplace approximation, the mode of eta and its variances under the
    Gaussian approximation there, for counts y (poisson with the mean exp(eta), or binomial of
    `trials` with the probability 1 / (1 + exp(-eta))) of eta = a flat intercept plus an rw1 or
    rw2 (`order`) of precision kappa under its sum-to-zero constraint, as decimal_walk_posterior
    has them: eta flat along the walk's null space and N(0, (kappa R)^+) on the range of R. Newton
    iterations on eta in decimal arithmetic of `digits` digits, from log(y + 1/2) (the logit of
    (y + 1/2) / (N + 1)), until the decrement is below 1e-40; each on a banded LDL' of the
    posterior precision kappa D'D + diag(c), c the likelihood's curvature."""
    with decimal.localcontext() as ctx:
        ctx.prec = digits
        Dec = decimal.Decimal
        n, b = len(y), order
        kappa = Dec(float(np.exp(log_kappa)))
        rows = [Dec(1), Dec(-1)] if order == 1 else [Dec(1), Dec(-2), Dec(1)]
        counts = [Dec(int(v)) for v in y]
        size = [Dec(int(v)) for v in (np.ones(n) if trials is None else trials)]
        if family == "poisson":
            eta = [Dec(float(np.log(v + 0.5))) for v in y]
        else:
            eta = [Dec(float(np.log((v + 0.5) / (N - v + 0.5)))) for v, N in zip(y, np.ones(n) if trials is None else trials)]

        def likelihood(e):  # the log-likelihood's terms in eta, its gradient and curvature
            if family == "poisson":
                mu = [v.exp() for v in e]
                return ([k * v - m for k, v, m in zip(counts, e, mu)], [k - m for k, m in zip(counts, mu)], mu)
            p = [1 / (1 + (-v).exp()) for v in e]
            return ([k * v - N * (1 + v.exp()).ln() for k, v, N in zip(counts, e, size)],
                    [k - N * q for k, N, q in zip(counts, size, p)], [N * q * (1 - q) for N, q in zip(size, p)])

        def walk(x):  # kappa R x
            out = [Dec(0)] * n
            for r in range(n - order):
                s = sum(rows[a] * x[r + a] for a in range(order + 1))
                for a in range(order + 1):
                    out[r + a] += kappa * rows[a] * s
            return out

        def factor(c):
            band = [[Dec(0)] * (b + 1) for _ in range(n)]  # band[i][k] = P(i, i - k)
            for r in range(n - order):
                for a in range(order + 1):
                    for k in range(a + 1):
                        band[r + a][a - k] += kappa * rows[a] * rows[k]
            for i in range(n):
                band[i][0] += c[i]
            L = [[Dec(0)] * (b + 1) for _ in range(n)]
            d = [Dec(0)] * n
            for i in range(n):
                for k in range(min(b, i), 0, -1):
                    j = i - k
                    L[i][k] = (band[i][k] - sum(L[i][i - m] * d[m] * L[j][j - m] for m in range(max(0, i - b), j))) / d[j]
                d[i] = band[i][0] - sum(L[i][k] ** 2 * d[i - k] for k in range(1, min(b, i) + 1))
            return L, d

        def solve(L, d, z):
            z = list(z)
            for i in range(n):
                z[i] -= sum(L[i][k] * z[i - k] for k in range(1, min(b, i) + 1))
            z = [z[i] / d[i] for i in range(n)]
            for i in reversed(range(n)):
                z[i] -= sum(L[i + k][k] * z[i + k] for k in range(1, min(b, n - 1 - i) + 1))
            return z

        for _ in range(200):
            _, gradient, curvature = likelihood(eta)
            L, d = factor(curvature)
            g = [a - c for a, c in zip(gradient, walk(eta))]
            step = solve(L, d, g)
            eta = [e + s for e, s in zip(eta, step)]
            if sum(s * v for s, v in zip(step, g)) < Dec(10) ** -40:
                break
        terms, _, curvature = likelihood(eta)
        L, d = factor(curvature)
        log_2pi = (2 * Dec(np.pi)).ln()
        log_det_r = Dec(n).ln() if order == 1 else (Dec(n) ** 2 * (Dec(n) ** 2 - 1) / 12).ln()
        def log_factorial(k):
            return sum((Dec(j).ln() for j in range(2, int(k) + 1)), Dec(0))

        if family == "poisson":
            constant = -sum(log_factorial(v) for v in y)
        else:
            constant = sum(log_factorial(N) - log_factorial(v) - log_factorial(N - v) for v, N in zip(counts, size))
        quad = sum(a * c for a, c in zip(eta, walk(eta)))
        value = (sum(terms) + constant + ((n - order) * (kappa.ln() - log_2pi) + n * log_2pi + log_det_r - Dec(n).ln()
                                          - sum(v.ln() for v in d) - quad) / 2)
        Z = [dict() for _ in range(n)]  # P^-1 on the band, as in decimal_walk_posterior
        for i in reversed(range(n)):
            below = range(i + 1, min(n, i + b + 1))
            for j in reversed(below):
                Z[i][j] = -sum(L[k][k - i] * Z[min(k, j)][max(k, j)] for k in below)
            Z[i][i] = 1 / d[i] - sum(L[k][k - i] * Z[i][k] for k in below)
        return float(value), np.array([float(v) for v in eta]), np.array([float(Z[i][i]) for i in range(n)])
