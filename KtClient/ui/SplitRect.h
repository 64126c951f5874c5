// Geometry of the pane grid: a grid size for a pane count and the rectangles
// of the panes in their order, with merged cells for the counts that have a
// large pane. Rectangles are (left, top, right, bottom), right and bottom
// exclusive of the one-pixel gap that separates neighbours.
#pragma once

#include <vector>

struct tagPaneRect {
    int left, top, right, bottom;
    bool operator==(const tagPaneRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

int GetGridSize(int count);
std::vector<tagPaneRect> SplitRect(const tagPaneRect& area, int count, int gap = 1);
