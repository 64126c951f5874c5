// Pane grid geometry.
#include "KtClient/ui/SplitRect.h"

#include <cmath>

int GetGridSize(int c) {
    if (c <= 1) return 1;
    if (c <= 4) return 2;
    if (c == 5 || c == 6 || c == 9) return 3;
    if (c == 7 || c == 8 || (c >= 10 && c <= 16)) return 4;
    if (c == 17 || c == 19 || (c >= 21 && c <= 25)) return 5;
    if (c == 18 || c == 20) return 6;
    const int root = int(std::sqrt(double(c)));
    // Larger counts take the smallest square that holds them, e.g. 30 and 36 both give 6.
    return root * root == c ? root : root + 1;
}

std::vector<tagPaneRect> SplitRect(const tagPaneRect& r, int count, int g) {
    const int n = GetGridSize(count);
    // Cells step by the area's share minus the gap: 400 wide, 2 columns, gap 1 gives stride 199,
    // cells 1..199 and 200..399 once the last column is stretched.
    const int w = (r.right - r.left) / n - g;
    const int h = (r.bottom - r.top) / n - g;
    auto cell = [&](int index) {
        const int i = index / n, j = index % n;
        tagPaneRect c{r.left + j * w + g, r.top + i * h + g, r.left + (j + 1) * w, r.top + (i + 1) * h};
        if (j == n - 1) c.right = r.right - g;
        if (i == n - 1) c.bottom = r.bottom - g;
        return c;
    };
    auto block = [&](int first, int last) {
        // A block runs from one cell's top-left to another's bottom-right, e.g. on 3x3 block(0, 4)
        // covers the top-left 2x2.
        const tagPaneRect a = cell(first), b = cell(last);
        return tagPaneRect{a.left, a.top, b.right, b.bottom};
    };
    std::vector<tagPaneRect> out;
    auto cells = [&](std::initializer_list<int> list, int limit) {
        for (int index : list) {
            // The count caps the list, so 5 panes take the block and cells 2, 5, 6, 7, while 6
            // panes also take 8.
            if (int(out.size()) >= limit) break;
            out.push_back(cell(index));
        }
    };
    switch (count) {
        case 5:
        case 6:
            out.push_back(block(0, 4));
            cells({2, 5, 6, 7, 8}, count);
            break;
        case 7:
            out.push_back(block(0, 5));
            out.push_back(block(2, 7));
            out.push_back(block(8, 13));
            cells({10, 11, 14, 15}, count);
            break;
        case 8:
            out.push_back(block(0, 10));
            cells({3, 7, 11, 12, 13, 14, 15}, count);
            break;
        case 10:
            out.push_back(block(0, 5));
            out.push_back(block(2, 7));
            cells({8, 9, 10, 11, 12, 13, 14, 15}, count);
            break;
        case 11:
        case 12:
        case 13:
            // For 11 to 13 panes the first row and cell 4 come first, then a 2x2 block over cells
            // 5, 6, 9, 10, then the rest up to the count.
            cells({0, 1, 2, 3, 4}, 5);
            out.push_back(block(5, 10));
            cells({7, 8, 11, 12, 13, 14, 15}, count);
            break;
        default:
            // Counts without a special shape use the plain grid; a count of 0 gives no rectangles.
            for (int i = 0; i < count && i < n * n; ++i) out.push_back(cell(i));
            break;
    }
    return out;
}
