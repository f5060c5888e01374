#include "camlib/crypto/rsa.h"

#include <algorithm>
#include <array>

#include "camlib/crypto/keys.h"

// The arithmetic is our own rather than a library's: the product's modulus is
// 256 bits, below what the Windows cipher service accepts, so one portable
// implementation serves both platforms and the code shipped on Windows is the
// code tested on Linux.
namespace crypto {

namespace {

using Limb = std::uint32_t;
using Wide = std::uint64_t;
// 768 digits are 192 limbs; the working numbers take two more for carries.
constexpr std::size_t kMaxLimbs = RsaNumber::kMaxDigits / 4;
using Limbs = std::array<Limb, kMaxLimbs + 2>;

// Little-endian digits to little-endian limbs, zero above the digits.
void ToLimbs(std::span<const std::uint8_t> digits, Limbs* out) {
    out->fill(0);
    for (std::size_t i = 0; i < digits.size(); ++i) (*out)[i / 4] |= static_cast<Limb>(digits[i]) << (8 * (i % 4));
}

// a >= b over k limbs.
bool NotBelow(const Limb* a, const Limb* b, std::size_t k) {
    for (std::size_t i = k; i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// a -= b over k limbs; returns the borrow.
Limb Subtract(Limb* a, const Limb* b, std::size_t k) {
    Limb borrow = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
        a[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 63);
    }
    return borrow;
}

// The modulus in the form the Montgomery product needs (R = 2^(32k)).
struct Modulus {
    Limbs n{};
    std::size_t k = 0;  // significant limbs
    Limb n0inv = 0;     // -n^-1 mod 2^32
};

// r = 2r + bit mod n, for r < n (r has k + 1 limbs of room).
void DoubleAddBit(Limbs* r, Limb bit, const Modulus& m) {
    Limb carry = bit;
    for (std::size_t i = 0; i <= m.k; ++i) {
        const Limb next = (*r)[i] >> 31;
        (*r)[i] = ((*r)[i] << 1) | carry;
        carry = next;
    }
    if ((*r)[m.k] != 0 || NotBelow(r->data(), m.n.data(), m.k)) {
        (*r)[m.k] -= Subtract(r->data(), m.n.data(), m.k);
    }
}

// a mod n by shift and subtract, from the top bit of a's `bits` bits down.
Limbs Reduce(const Limbs& a, std::size_t bits, const Modulus& m) {
    Limbs r{};
    for (std::size_t i = bits; i-- > 0;) DoubleAddBit(&r, (a[i / 32] >> (i % 32)) & 1u, m);
    return r;
}

// a * b * R^-1 mod n (operands below n), coarsely integrated operand scanning.
Limbs MontgomeryProduct(const Limbs& a, const Limbs& b, const Modulus& m) {
    const std::size_t k = m.k;
    Limbs t{};
    for (std::size_t i = 0; i < k; ++i) {
        Wide carry = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const Wide s = static_cast<Wide>(a[j]) * b[i] + t[j] + carry;
            t[j] = static_cast<Limb>(s);
            carry = s >> 32;
        }
        Wide s = static_cast<Wide>(t[k]) + carry;
        t[k] = static_cast<Limb>(s);
        t[k + 1] = static_cast<Limb>(s >> 32);

        const Limb q = t[0] * m.n0inv;
        carry = (static_cast<Wide>(q) * m.n[0] + t[0]) >> 32;
        for (std::size_t j = 1; j < k; ++j) {
            s = static_cast<Wide>(q) * m.n[j] + t[j] + carry;
            t[j - 1] = static_cast<Limb>(s);
            carry = s >> 32;
        }
        s = static_cast<Wide>(t[k]) + carry;
        t[k - 1] = static_cast<Limb>(s);
        t[k] = t[k + 1] + static_cast<Limb>(s >> 32);
        t[k + 1] = 0;
    }
    // t < 2n: one conditional subtraction brings it below n.
    if (t[k] != 0 || NotBelow(t.data(), m.n.data(), k)) t[k] -= Subtract(t.data(), m.n.data(), k);
    t[k] = 0;
    return t;
}

}  // namespace

HRESULT RsaPublicOperation(std::span<const std::uint8_t> modulus, std::uint32_t exponent,
                           std::span<const std::uint8_t> operand, std::span<std::uint8_t> result) {
    if (modulus.empty() || modulus.size() > RsaNumber::kMaxDigits || operand.size() > RsaNumber::kMaxDigits ||
        result.size() != modulus.size()) {
        return E_INVALIDARG;
    }
    Modulus m;
    ToLimbs(modulus, &m.n);
    m.k = (modulus.size() + 3) / 4;
    while (m.k > 0 && m.n[m.k - 1] == 0) --m.k;
    // Montgomery arithmetic needs an odd modulus above one; an RSA modulus always is.
    if (m.k == 0 || (m.n[0] & 1u) == 0 || (m.k == 1 && m.n[0] == 1)) return E_INVALIDARG;

    // n0inv by Newton's iteration: each step doubles the correct low bits of n^-1.
    Limb inverse = 1;
    for (int i = 0; i < 5; ++i) inverse *= 2 - m.n[0] * inverse;
    m.n0inv = 0u - inverse;

    Limbs base;
    ToLimbs(operand, &base);
    base = Reduce(base, operand.size() * 8, m);  // an operand may be at or above n

    // R^2 mod n: 1 doubled 2 * 32k times.
    Limbs r2{};
    r2[0] = 1;
    r2 = Reduce(r2, 1, m);
    for (std::size_t i = 0; i < 64 * m.k; ++i) DoubleAddBit(&r2, 0, m);

    Limbs one{};
    one[0] = 1;
    const Limbs baseM = MontgomeryProduct(base, r2, m);
    Limbs x = MontgomeryProduct(Reduce(one, 1, m), r2, m);  // 1 in Montgomery form
    for (int bit = 31; bit >= 0; --bit) {
        x = MontgomeryProduct(x, x, m);
        if ((exponent >> bit) & 1u) x = MontgomeryProduct(x, baseM, m);
    }
    x = MontgomeryProduct(x, one, m);

    for (std::size_t i = 0; i < result.size(); ++i) result[i] = static_cast<std::uint8_t>(x[i / 4] >> (8 * (i % 4)));
    return S_OK;
}

}  // namespace crypto

HRESULT RsaPublicBlock(const std::uint8_t* operand, std::uint8_t* result) {
    if (operand == nullptr || result == nullptr) return E_INVALIDARG;
    return crypto::RsaPublicOperation(crypto::kRsaModulus, crypto::kRsaPublicExponent,
                                      std::span<const std::uint8_t>(operand, crypto::kRsaBlockSize),
                                      std::span<std::uint8_t>(result, crypto::kRsaBlockSize));
}

int RsaAboveModulus(const std::uint8_t* value) {
    if (value == nullptr) return 0;
    for (std::size_t i = crypto::kRsaBlockSize; i-- > 0;) {
        if (value[i] != crypto::kRsaModulus[i]) return value[i] > crypto::kRsaModulus[i] ? 1 : 0;
    }
    return 0;
}

HRESULT RsaAddModulus(crypto::RsaNumber* number) {
    using crypto::RsaNumber;
    if (number == nullptr || number->count > RsaNumber::kMaxDigits) return E_INVALIDARG;
    // The count follows the digit-by-digit addition: the longer operand's
    // length, one more on a final carry (leading zero digits of the input are
    // kept). Digits at and above the count do not take part.
    const std::size_t longer = std::max<std::size_t>(number->count, crypto::kRsaBlockSize);
    std::array<std::uint8_t, RsaNumber::kMaxDigits> sum{};
    unsigned carry = 0;
    for (std::size_t i = 0; i < longer; ++i) {
        const unsigned a = i < number->count ? number->digits[i] : 0u;
        const unsigned b = i < crypto::kRsaBlockSize ? crypto::kRsaModulus[i] : 0u;
        const unsigned s = a + b + carry;
        sum[i] = static_cast<std::uint8_t>(s);
        carry = s >> 8;
    }
    std::size_t count = longer;
    if (carry != 0) {
        if (count == RsaNumber::kMaxDigits) return E_INVALIDARG;
        sum[count++] = 1;
    }
    std::copy(sum.begin(), sum.begin() + static_cast<std::ptrdiff_t>(count), number->digits.begin());
    number->count = static_cast<std::uint16_t>(count);
    return S_OK;
}
