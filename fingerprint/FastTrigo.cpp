#include "fingerprint/FastTrigo.h"

#include "core/ExceptionEx.h"

#include <cmath>

TFastTrigo::TFastTrigo(int n) : n(n) {
    if (n <= 0 || n % 4 != 0)
        throw ExceptionEx("LibGen", 853, "TFastTrigo", "FastTrigo conceptual error!!!", 4,
                          QString::number(n) + " is not devided by 4", -1);
    const int q = n / 4, h = n / 2;
    Cos.assign(n, 0.0f);
    Sin.assign(n, 0.0f);
    for (int i = 0; i < q; i++) {
        // The argument is rounded to double before the cosine, as the tables were always built.
        const double x = static_cast<double>((static_cast<long double>(i) * 6.283185307179586) / n);
        Cos[i] = static_cast<float>(std::cos(static_cast<long double>(x)));
    }
    Cos[q] = 0.0f;
    for (int k = 0; k < q; k++)
        Cos[q + 1 + k] = -Cos[q - 1 - k];
    for (int k = 0; k <= n - h - 2; k++)
        Cos[h + 1 + k] = Cos[n - 1 - h - k];
    for (int k = 0; k < q; k++) {
        Sin[k] = Cos[3 * q + k];
        Sin[q + k] = Cos[k];
    }
    for (int k = 0; k < n - h; k++)
        Sin[h + k] = -Sin[k];
}
