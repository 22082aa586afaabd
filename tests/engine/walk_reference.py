"""The posterior of y = intercept + walk + noise in decimal arithmetic, beside which double
precision's rounding is nothing, whatever the ratio of the walk's precision to the noise's and
however long a stretch without responses."""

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
