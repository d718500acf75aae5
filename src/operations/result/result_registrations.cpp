// The program's result-operation modules. Each operation module adds its
// registration function here (see op_scan.h); the registry orders the modules
// by category folder and module name, so the order of this list does not
// matter.
#include "operations/result/color/blue_stats.h"
#include "operations/result/color/gli_idx.h"
#include "operations/result/color/green_stats.h"
#include "operations/result/color/hue_stats.h"
#include "operations/result/color/red_stats.h"
#include "operations/result/color/rgb_export.h"
#include "operations/result/generic/channel_stats.h"
#include "operations/result/generic/channel_stats_masked.h"
#include "operations/result/generic/morph_stats.h"
#include "operations/result/generic/plant_area.h"
#include "operations/result/generic/spot_table.h"
#include "operations/result/gfp/gfp_stats.h"
#include "operations/result/op_scan.h"
#include "operations/result/photosynthesis/adp_plot.h"
#include "operations/result/photosynthesis/chlfl_mean.h"
#include "operations/result/photosynthesis/delta_ro_param.h"
#include "operations/result/photosynthesis/etr.h"
#include "operations/result/photosynthesis/f0p_estimate.h"
#include "operations/result/photosynthesis/fqfm_yield.h"
#include "operations/result/photosynthesis/fvfm_yield.h"
#include "operations/result/photosynthesis/inv_f0_fi.h"
#include "operations/result/photosynthesis/inv_f0_fj.h"
#include "operations/result/photosynthesis/inv_fi_fm.h"
#include "operations/result/photosynthesis/npq.h"
#include "operations/result/photosynthesis/npqt_index.h"
#include "operations/result/photosynthesis/ojip_dark_numbers.h"
#include "operations/result/photosynthesis/ojip_light_numbers.h"
#include "operations/result/photosynthesis/pam_yields.h"
#include "operations/result/photosynthesis/perf_index_abs.h"
#include "operations/result/photosynthesis/perf_index_total.h"
#include "operations/result/photosynthesis/qe.h"
#include "operations/result/photosynthesis/qi.h"
#include "operations/result/photosynthesis/ql.h"
#include "operations/result/photosynthesis/qn.h"
#include "operations/result/photosynthesis/qp.h"
#include "operations/result/photosynthesis/vi.h"
#include "operations/result/photosynthesis/vj.h"
#include "operations/result/photosynthesis/yield_no.h"
#include "operations/result/photosynthesis/yield_npq.h"
#include "operations/result/spectral/alpha.h"
#include "operations/result/spectral/antho_idx.h"
#include "operations/result/spectral/chl_idx.h"
#include "operations/result/spectral/ndre.h"
#include "operations/result/spectral/ndvi.h"

namespace vx {

// The default source for the registry scan in result_op_scan.cpp: an operation whose module is not
// listed here cannot be looked up by key, even if its class is compiled in. The vector is built
// anew on each call, since caching is left to the registry. Both callers hold the registry mutex
// during the call, so a module function listed here must not look up result operations itself, or
// it would deadlock. When a test override is set, this function is not called.
std::vector<OperationModule> result_operation_modules() {
  // An operation that reads earlier results needs their modules listed too: yield_npq_module names
  // photosynthesis.yield_no and photosynthesis.fqfm_yield as required, so yield_no_module and
  // fqfm_yield_module belong here with it. Their relative position does not express that
  // dependency, because the scan sorts the list and carries the requirement in each info record.
  // Listing a module twice adds no second operation, as its records are stored under the same keys
  // again. Each entry is a direct call, so a function that is declared but not defined fails at
  // link time.
  return {
      // One line per module, e.g. ndvi_module(),
      ojip_light_numbers_module(),
      perf_index_total_module(),
      inv_f0_fi_module(),
      inv_f0_fj_module(),
      inv_fi_fm_module(),
      vj_module(),
      vi_module(),
      delta_ro_param_module(),
      perf_index_abs_module(),
      ojip_dark_numbers_module(),
      adp_plot_module(),
      chlfl_mean_module(),
      etr_module(),
      f0p_estimate_module(),
      fqfm_yield_module(),
      fvfm_yield_module(),
      npq_module(),
      npqt_index_module(),
      pam_yields_module(),
      qe_module(),
      qi_module(),
      ql_module(),
      qn_module(),
      qp_module(),
      yield_no_module(),
      yield_npq_module(),
      ndre_module(),
      ndvi_module(),
      chl_idx_module(),
      antho_idx_module(),
      alpha_module(),
      gli_idx_module(),
      red_stats_module(),
      green_stats_module(),
      blue_stats_module(),
      hue_stats_module(),
      rgb_export_module(),
      gfp_stats_module(),
      morph_stats_module(),
      spot_table_module(),
      channel_stats_module(),
      channel_stats_masked_module(),
      plant_area_module(),
  };
}

}  // namespace vx
