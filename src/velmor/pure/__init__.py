"""Computations on the package's plain data: marginal densities given as (x, y) tables
(`velmor.pure.marginal_utils`)."""
