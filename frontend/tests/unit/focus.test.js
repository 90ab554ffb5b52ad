import { describe, expect, it } from 'vitest';
import { nextIndex } from '../../src/focus.js';

describe('focus inside a dialog', () => {
  it.each([
    // count, index of the focused control (-1: focus outside), Shift held, next
    [3, 0, false, 1],
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, 1, true, 0],
    [3, -1, false, 0],
    [3, -1, true, 2],
    [3, 7, false, 0],
    [1, 0, false, 0],
    [1, 0, true, 0],
    [0, -1, false, -1],
  ])('with %i controls, Tab from %i (backwards: %s) goes to %i', (count, index, backwards, next) => {
    expect(nextIndex(count, index, backwards)).toBe(next);
  });
});
