#include "velmor/core/diagnostics/configs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace velmor::diagnostics;
using V = std::vector<double>;
using I = std::vector<std::int32_t>;

struct Writer {
    std::vector<std::byte> out;
    template <typename T>
    void put(T v) {
        static_assert(std::endian::native == std::endian::little);
        const std::size_t at = out.size();
        out.resize(at + sizeof(T));
        std::memcpy(out.data() + at, &v, sizeof(T));
    }
    Writer& i32(std::initializer_list<std::int32_t> v) {
        for (auto x : v) put(x);
        return *this;
    }
    Writer& f64(const V& v) {
        for (auto x : v) put(x);
        return *this;
    }
    Writer& pad(std::size_t k) {
        out.resize(out.size() + k, std::byte{0x5a});
        return *this;
    }
};

// Post-optimisation header: n = 2, pattern (0,0), (0,1), (1,1), ntheta = 2.
Writer postopt_header(std::int32_t nconfig, std::int32_t nc = 0) {
    Writer w;
    w.i32({2, 3, 2}).i32({0, 0, 1}).i32({0, 1, 1}).i32({nconfig, nc});
    return w;
}

void postopt_block(Writer& w, double lp, double lp_orig) {
    w.f64({lp, lp_orig})
        .f64({0.1, 0.2})                // theta
        .f64({1, 2})                    // mean
        .f64({3, 4})                    // improved mean
        .f64({0.5, 0.6})                // skewness
        .f64({10, 20})                  // offsets
        .f64({5, -1, 4})                // Q
        .f64({0.25, 0.0625, 0.3125})    // Qinv
        .f64({7, 8});                   // prior diagonal
}

TEST(PostoptConfigs, BlocksShiftMeansAndNormaliseLogPosteriors) {
    Writer w = postopt_header(2);
    postopt_block(w, -3, -10);
    postopt_block(w, -1, -12);
    auto f = parse_postopt(w.out);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->n, 2);
    EXPECT_EQ(f->nz, 3);
    EXPECT_EQ(f->i, (I{0, 0, 1}));
    EXPECT_EQ(f->j, (I{0, 1, 1}));
    EXPECT_FALSE(f->constraints);
    ASSERT_EQ(f->configs.size(), 2u);
    const auto& c = f->configs[0];
    EXPECT_EQ(c.mean, (V{11, 22}));
    EXPECT_EQ(c.improved_mean, (V{13, 24}));
    EXPECT_EQ(c.skewness, (V{0.5, 0.6}));
    EXPECT_EQ(c.Q, (V{5, -1, 4}));
    EXPECT_EQ(c.Qprior_diag, (V{7, 8}));
    EXPECT_EQ(f->configs[0].log_posterior, -2);
    EXPECT_EQ(f->configs[1].log_posterior, 0);
    EXPECT_EQ(f->configs[0].log_posterior_orig, 0);
    EXPECT_EQ(f->configs[1].log_posterior_orig, -2);
    EXPECT_EQ(f->max_log_posterior, -10);
}

TEST(PostoptConfigs, ConstraintsAreReadRowByRow) {
    Writer w;
    w.i32({3, 0, 0}).i32({0, 2}).f64({1, 2, 3, 4, 5, 6}).f64({0.5, 1.5});
    auto f = parse_postopt(w.out);
    ASSERT_TRUE(f && f->constraints);
    EXPECT_EQ(f->constraints->nc, 2);
    EXPECT_EQ(f->constraints->A, (V{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(f->constraints->e, (V{0.5, 1.5}));
    EXPECT_TRUE(f->configs.empty());
    EXPECT_FALSE(f->max_log_posterior);
}

TEST(PostoptConfigs, NoOrNegativeBlockCount) {
    for (std::int32_t nconfig : {0, -4}) {
        auto f = parse_postopt(postopt_header(nconfig).out);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->nconfig, nconfig);
        EXPECT_TRUE(f->configs.empty());
    }
}

TEST(PostoptConfigs, ShortOrHostileFilesDoNotParse) {
    Writer full = postopt_header(1);
    postopt_block(full, 0, 0);
    std::vector<std::vector<std::byte>> bad;
    bad.emplace_back(full.out.begin(), full.out.end() - 1);  // one byte short of the block
    bad.emplace_back(full.out.begin(), full.out.begin() + 10);  // inside the header
    bad.push_back(Writer().i32({2, 3, 0}).out);                  // nz pairs missing
    // A few bytes claiming two billion blocks, or huge counts, never allocate them.
    bad.push_back(Writer().i32({1000000, 0, 0, INT32_MAX, 0}).out);
    bad.push_back(Writer().i32({INT32_MAX, 0, INT32_MAX, INT32_MAX, 0}).out);
    bad.push_back(Writer().i32({INT32_MAX, 0, 0, 0, INT32_MAX}).out);
    bad.push_back(Writer().i32({-1, 0, 0, 0, 2}).out);           // constraints on a negative n
    for (const auto& b : bad) EXPECT_FALSE(parse_postopt(b)) << b.size();
}

TEST(PostoptConfigs, NaNInFirstBlockWinsTheMaximum) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Writer w = postopt_header(2);
    postopt_block(w, 0, nan);
    postopt_block(w, 0, -1);
    auto f = parse_postopt(w.out);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isnan(*f->max_log_posterior));
    EXPECT_TRUE(std::isnan(f->configs[1].log_posterior_orig));
}

TEST(SymmetricPattern, MirrorsOffDiagonalPairsAfterTheStoredOnes) {
    SymmetricPattern p(I{0, 0, 1}, I{0, 1, 1});
    EXPECT_EQ(p.rows(), (I{0, 0, 1, 1}));
    EXPECT_EQ(p.cols(), (I{0, 1, 1, 0}));
    EXPECT_EQ(p.expand(V{5, -1, 4}), (V{5, -1, 4, -1}));
    SymmetricPattern both(I{0, 1}, I{1, 0});
    EXPECT_EQ(both.rows(), (I{0, 1, 1, 0}));
    SymmetricPattern diag(I{0, 1}, I{0, 1});
    EXPECT_EQ(diag.size(), 2u);
}

// Pre-optimisation header with the given counts; patterns and offsets filled in.
struct Preopt {
    std::int32_t lite = 0, mpred = 0, npred = 0, mnpred = 0, Npred = 0, n = 1, nz = 1, prior_nz = 0, ntheta = 0;
    std::int32_t nconfig = 1;
    V offsets;
    Writer header() const {
        Writer w;
        w.i32({lite, mpred, npred, mnpred, Npred, n, nz, prior_nz, ntheta});
        for (int k = 0; k < nz; ++k) w.i32({k});
        for (int k = 0; k < nz; ++k) w.i32({k});
        for (int k = 0; k < prior_nz; ++k) w.i32({k});
        for (int k = 0; k < prior_nz; ++k) w.i32({0});
        w.i32({nconfig, 0}).f64(offsets);
        return w;
    }
};

// The fixed fields of a block of Preopt{} (n = 1, nz = 1): 7 values, then the flag pair.
void preopt_block(Writer& w, double lp, V flags = {0, 0}) { w.f64({lp, lp, 1.5, 2.5, 3, 4}).f64(flags); }

TEST(PreoptConfigs, BlocksAreFoundByTheirStride) {
    Preopt h;
    h.nconfig = 2;
    Writer w = h.header();
    preopt_block(w, -1);
    w.f64({0.0}).pad(8);  // payload flag 0, then 8 unused bytes
    preopt_block(w, -4);
    w.f64({0.0}).pad(9);  // the last byte is past the last whole stride
    auto f = parse_preopt(w.out);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->configs.size(), 2u);
    EXPECT_EQ(f->configs[0].log_posterior, 0);
    EXPECT_EQ(f->configs[1].log_posterior, -3);
    EXPECT_EQ(f->configs[1].mean, (V{1.5}));
    EXPECT_EQ(f->configs[1].Qinv, (V{4}));
}

TEST(PreoptConfigs, MomentsAndPayload) {
    Preopt h;
    h.mpred = 2;
    h.npred = 3;
    h.mnpred = 5;
    h.Npred = 2;
    h.offsets = {1, 2, 3, 4, 5};
    Writer w = h.header();
    preopt_block(w, 0, {1, std::nan("")});
    w.f64({1, 2, 3, 4, 5, 6}).f64({1.0}).f64({10, 11, 12, 13, 14}).f64({0.1, 0.2, 0.3, 0.4, 0.5});
    auto f = parse_preopt(w.out);
    ASSERT_TRUE(f);
    const auto& c = f->configs.at(0);
    EXPECT_EQ(c.cpo_moments, (V{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(c.gcpo_moments.empty());
    EXPECT_EQ(c.apredictor, (V{11, 0.1, 13, 0.2}));
    EXPECT_EQ(c.predictor, (V{15, 0.3, 17, 0.4, 19, 0.5}));
    EXPECT_EQ(f->offsets, (V{1, 2, 3, 4, 5}));
    EXPECT_EQ(c.mean, (V{1.5}));  // the header offsets shift only the predictor means
}

TEST(PreoptConfigs, PayloadShortfallsLeaveWhatWasBuilt) {
    Preopt h;
    h.mpred = 2;
    h.npred = 3;
    h.mnpred = 4;  // too short for the Predictor rows
    h.offsets = {0, 0, 0, 0};
    Writer w = h.header();
    preopt_block(w, 0);
    w.f64({1.0}).f64({10, 11, 12, 13}).f64({1, 2, 3, 4});
    auto f = parse_preopt(w.out);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->configs[0].apredictor, (V{10, 1, 11, 2}));
    EXPECT_TRUE(f->configs[0].predictor.empty());

    for (double flag : {0.0, 2.0}) {
        Preopt g;
        g.npred = 1;
        g.mnpred = 1;
        g.offsets = {0};
        Writer x = g.header();
        preopt_block(x, 0);
        x.f64({flag, 5, 6});
        auto r = parse_preopt(x.out);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->configs[0].predictor.empty()) << flag;
    }
    // The file ends before the payload flag: the entry is complete without a payload.
    Preopt e;
    Writer y = e.header();
    preopt_block(y, 0);
    auto r = parse_preopt(y.out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->configs.size(), 1u);
}

TEST(PreoptConfigs, ABlockWithoutPayloadFlagReadsItsSuccessor) {
    Preopt h;
    h.nconfig = 2;
    h.npred = 1;
    h.mnpred = 1;
    h.offsets = {100};
    Writer w = h.header();
    // Neither block has a payload flag: the first one reads the second's log posterior (1.0)
    // as its flag and the next two values as its payload.
    preopt_block(w, 1.0);
    preopt_block(w, 1.0);
    auto f = parse_preopt(w.out);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->configs[0].predictor, (V{101, 1.5}));
    EXPECT_TRUE(f->configs[1].predictor.empty());
}

TEST(PreoptConfigs, BlockCountsBeyondTheDataDoNotParse) {
    Preopt h;
    h.nconfig = INT32_MAX;  // a stride of 0: every block would start at the same place
    Writer w = h.header();
    preopt_block(w, 0);
    EXPECT_FALSE(parse_preopt(w.out));

    // 60 blocks over 659 bytes: a stride of 10 while each block's fixed fields take 64 bytes.
    // Only the last block fits in the file; every other one would reach over several of its
    // successors, and together they would decode many times the bytes the file holds.
    Preopt sixty;
    sixty.nconfig = 60;
    Writer x = sixty.header();
    const std::size_t start = x.out.size();
    preopt_block(x, 0);
    x.pad(659 - (x.out.size() - start));
    EXPECT_FALSE(parse_preopt(x.out));
}

TEST(PreoptConfigs, ShortFilesDoNotParse) {
    Preopt h;
    h.mnpred = 3;
    h.offsets = {1, 2};  // the header ends inside the offsets
    EXPECT_FALSE(parse_preopt(h.header().out));

    Preopt p;
    p.prior_nz = 2;
    Writer w = p.header();
    w.f64({0, 0, 1, 2, 3, 4, 7});  // ends inside the prior precision values
    EXPECT_FALSE(parse_preopt(w.out));
}

TEST(PreoptConfigs, NoBlocks) {
    Preopt h;
    h.nconfig = 0;
    h.lite = 5;
    auto f = parse_preopt(h.header().out);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->lite);
    EXPECT_TRUE(f->configs.empty());
    EXPECT_FALSE(f->max_log_posterior);
}

}  // namespace
