/* (no tables yet) */
